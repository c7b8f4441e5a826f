// The classes of the module: immutable heap types whose instances each own one native
// value (a receipt, an output, a reader, a loaded model's state), with read-only getters over
// that value, the "Name(field=value, ...)" representation, the exclusive-borrow guard of
// objects used by one call at a time, and the poisoning mutex of objects that hold a native
// model.
//
// How a new class uses it (all with the interpreter lock held):
//
//   struct ThingReceipt { std::string id; std::uint64_t bytes = 0; bool active = false; };
//   NativeClass<ThingReceipt> g_thing("quarvel.ThingReceipt");
//
//   // Anywhere after: a new instance owning its value (ThingReceipt(args...)).
//   return g_thing.create(std::move(receipt));
//
//   PyObject* thing_repr(PyObject* self) {
//     return guarded([&] {
//       const ThingReceipt& r = native_data<ThingReceipt>(self);
//       return to_str(repr_text("ThingReceipt", {{"id", single_quoted(r.id)}, repr_field("bytes", r.bytes)}));
//     });
//   }
//   PyGetSetDef kThingGetters[] = {
//       field_getter<&ThingReceipt::id>("id", "Documentation of the getter."),
//       field_getter<&ThingReceipt::bytes>("bytes"),
//       field_getter<&ThingReceipt::active>("active"),
//       {nullptr, nullptr, nullptr, nullptr, nullptr},
//   };
//   PyType_Slot kThingSlots[] = {
//       {Py_tp_doc, const_cast<char*>("Documentation of the class.")},
//       {Py_tp_repr, reinterpret_cast<void*>(thing_repr)},
//       {Py_tp_getset, kThingGetters},
//       {0, nullptr},
//   };
//   // Its registration (a row in module.cpp, a declaration in registry.hpp):
//   PyObject* make_thing_receipt_class(PyObject*) { return g_thing.make(kThingSlots); }
//
// A class without a Py_tp_new slot cannot be called from Python: the interpreter raises
// TypeError "cannot create '<module>.<Name>' instances". A class with a constructor gives a
// Py_tp_new slot (its documentation then starts "Name(arg, ...)\n--\n\n" for the text
// signature) whose function converts the arguments, builds the native value and returns
// `g_thing.create_in(type, std::move(value))`.
//
// A getter that does more than read one field is an ordinary getter function reading
// native_data<T>(self) inside guarded(). An object whose methods change it keeps its state in
// a BorrowCell (below); objects that run a native model keep it behind a PoisoningMutex.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <stdexcept>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "py/boundary.hpp"
#include "py/convert.hpp"
#include "py/python.hpp"

namespace quarvel::py {

// The layout of every instance: the object header and the owned native value, which is null
// only while the instance is being made. The value is destroyed with the instance, with the
// interpreter lock held.
template <class Data>
struct NativeObject {
  PyObject_HEAD
  Data* data;
};

template <class Data>
Data& native_data(PyObject* self) {
  return *reinterpret_cast<NativeObject<Data>*>(self)->data;
}

template <class Data>
void dealloc_native(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<NativeObject<Data>*>(self)->data;
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
  Py_DECREF(type);  // a heap type's instances hold a reference to it
}

// The type flags of every such class: immutable from Python and not subclassable; without
// a Py_tp_new slot also not instantiable, so calling it raises the interpreter's TypeError
// "cannot create '<name>' instances".
inline constexpr unsigned long kConstructibleClassFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
inline constexpr unsigned long kNativeClassFlags = kConstructibleClassFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION;

// One class: its qualified name, and the type object made from it and its slots once per
// process (per extension module that compiles the class in).
template <class Data>
class NativeClass {
 public:
  static constexpr std::size_t kMaxSlots = 15;

  constexpr explicit NativeClass(const char* qualified_name) : name_(qualified_name) {}
  NativeClass(const NativeClass&) = delete;
  NativeClass& operator=(const NativeClass&) = delete;

  // The type object, made on the first call from `slots` (which end with {0, nullptr} and
  // hold no Py_tp_dealloc: the class adds its own) and from `module` when given, so that the
  // type knows its module. A Py_tp_new slot among them makes the class callable. A new
  // reference, or null with a Python error set.
  template <std::size_t K>
  PyObject* make(PyType_Slot (&slots)[K], PyObject* module = nullptr) {
    static_assert(K <= kMaxSlots, "a class has at most kMaxSlots slots");
    // The interpreter reads the slots only while it makes the type. Room for the dealloc
    // slot and the terminator.
    std::array<PyType_Slot, kMaxSlots + 2> all{};
    std::size_t n = 0;
    bool constructible = false;
    for (; n < K && slots[n].slot != 0; ++n) {
      all[n] = slots[n];
      constructible = constructible || slots[n].slot == Py_tp_new;
    }
    all[n] = {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_native<Data>)};
    const unsigned long flags = constructible ? kConstructibleClassFlags : kNativeClassFlags;
    PyType_Spec spec{name_, static_cast<int>(sizeof(NativeObject<Data>)), 0, static_cast<unsigned int>(flags),
                     all.data()};
    return type_once(type_, &spec, module);
  }

  // A new instance owning a Data made from `args`, or null with a Python error set; the
  // class must have been made. A failed allocation throws, for guarded() to report.
  template <class... Args>
  PyObject* create(Args&&... args) {
    if (type_ == nullptr) return raise_runtime_error(fmt::format("{} type is not registered", class_name(name_)));
    return create_in(reinterpret_cast<PyTypeObject*>(type_), std::forward<Args>(args)...);
  }

  // As create, for the type a Py_tp_new function was called with.
  template <class... Args>
  PyObject* create_in(PyTypeObject* type, Args&&... args) {
    Ref owned(reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc))(type, 0));
    if (!owned) return nullptr;
    auto* object = reinterpret_cast<NativeObject<Data>*>(owned.get());
    object->data = nullptr;  // so that a throw below leaves an instance its dealloc can free
    object->data = new Data(std::forward<Args>(args)...);
    return owned.release();
  }

 private:
  const char* name_;
  PyObject* type_ = nullptr;
};

// ---- getters ----

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// A field's value as a new Python object: str (UTF-8), bool, int, float, None or the value
// of an optional, or a list of any of these (lists nest).
template <class T>
PyObject* to_python(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return to_str(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return PyBool_FromLong(value ? 1 : 0);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    return PyLong_FromUnsignedLongLong(value);
  } else if constexpr (std::is_integral_v<T>) {
    return PyLong_FromLongLong(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    return PyFloat_FromDouble(static_cast<double>(value));
  } else if constexpr (std::is_same_v<T, std::vector<float>>) {
    return float_list(value);
  } else if constexpr (std::is_same_v<T, std::vector<std::uint32_t>>) {
    return u32_list(value);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    if (!value) Py_RETURN_NONE;
    return to_str(*value);
  } else {
    static_assert(IsVector<T>::value, "no Python form for this field type");
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(value.size()));
    if (list == nullptr) return nullptr;
    for (std::size_t i = 0; i < value.size(); ++i) {
      PyObject* item = to_python(value[i]);
      if (item == nullptr) {
        Py_DECREF(list);
        return nullptr;
      }
      PyList_SetItem(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
  }
}

template <class Member>
struct MemberOf;
template <class Data, class T>
struct MemberOf<T Data::*> {
  using Owner = Data;
};

// The getter of one field of the instance's native value.
template <auto Field>
PyObject* get_field(PyObject* self, void*) {
  using Data = typename MemberOf<decltype(Field)>::Owner;
  return guarded([&] { return to_python(native_data<Data>(self).*Field); });
}

// A read-only getter entry for `Field`, named `name`.
template <auto Field>
constexpr PyGetSetDef field_getter(const char* name, const char* doc = nullptr) {
  return {name, &get_field<Field>, nullptr, doc, nullptr};
}

// ---- representation ----

struct ReprField {
  std::string_view name;
  std::string value;  // as it is shown
};

// `value` as fmt writes it: numbers in decimal, bools as true and false, text as it is.
template <class T>
ReprField repr_field(std::string_view name, const T& value) {
  return {name, fmt::format("{}", value)};
}

// The text between single quotes, inserted as it is (nothing escaped).
std::string single_quoted(std::string_view text);

// "ClassName(name=value, name=value)".
std::string repr_text(std::string_view class_name, std::initializer_list<ReprField> fields);

// ---- receipts ----

// One part of a receipt's representation: its name and the text the value shows as.
template <class Data>
struct ReprPart {
  const char* name;
  std::string (*text)(const Data&);
};

template <auto Field>
std::string shown_text(const typename MemberOf<decltype(Field)>::Owner& data) {
  const auto& value = data.*Field;
  if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
    return single_quoted(value);
  } else {
    return fmt::format("{}", value);
  }
}

// The part showing field `Field` under `name`: text between single quotes, any other value
// as repr_field writes it.
template <auto Field>
constexpr ReprPart<typename MemberOf<decltype(Field)>::Owner> shown(const char* name) {
  return {name, &shown_text<Field>};
}

// What makes a receipt class besides its name: the documentation, the getters (ending with
// the null entry) and the parts of "Name(part=value, ...)"; without parts the class keeps
// the interpreter's "<module.Name object at 0x...>".
template <class Data>
struct ReceiptSpec {
  const char* doc;
  std::span<PyGetSetDef> getters;
  std::span<const ReprPart<Data>> repr = {};
};

namespace receipt_testing {
// A new instance of the receipt class named `name` (its short name) made in this extension
// module, holding a value-initialised native value; null with a Python error set when none
// is. For the test that holds every receipt's representation to its format.
PyObject* blank(std::string_view name);
void remember(std::string_view name, PyObject* (*blank)());
}  // namespace receipt_testing

// A read-only value class: every receipt and output of the module is one. Each is one
// object of the file that fills it, and made by its registration from a ReceiptSpec:
//
//   ReceiptClass<ThingReceipt> g_thing("quarvel._quarvel.ThingReceipt");
//   PyGetSetDef kThingGetters[] = {field_getter<&ThingReceipt::id>("id"), ..., {nullptr, nullptr, nullptr, nullptr, nullptr}};
//   constexpr ReprPart<ThingReceipt> kThingRepr[] = {shown<&ThingReceipt::id>("id")};
//   const ReceiptSpec<ThingReceipt> kThingSpec{.doc = "Documentation.", .getters = kThingGetters, .repr = kThingRepr};
//   PyObject* make_thing_receipt_class(PyObject* module) { return g_thing.make(kThingSpec, module); }
//
// A part that is not one field is a function of the value: {"count", [](const T& t) { ... }}.
template <class Data>
class ReceiptClass {
 public:
  constexpr explicit ReceiptClass(const char* qualified_name) : name_(qualified_name), class_(qualified_name) {}
  ReceiptClass(const ReceiptClass&) = delete;
  ReceiptClass& operator=(const ReceiptClass&) = delete;

  // The type object, made once; a new reference, or null with a Python error set.
  PyObject* make(ReceiptSpec<Data> spec, PyObject* module = nullptr) {
    made_ = this;
    repr_ = spec.repr;
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(spec.doc)},
        {Py_tp_getset, spec.getters.data()},
        {repr_.empty() ? 0 : Py_tp_repr, reinterpret_cast<void*>(&repr)},
        {0, nullptr},
    };
    PyObject* type = class_.make(slots, module);
    if (type != nullptr) receipt_testing::remember(class_name(name_), &blank);
    return type;
  }

  // A new instance owning a Data made from `args` (see NativeClass::create).
  template <class... Args>
  PyObject* create(Args&&... args) {
    return class_.create(std::forward<Args>(args)...);
  }

 private:
  static PyObject* repr(PyObject* self) {
    return guarded([&] {
      const Data& data = native_data<Data>(self);
      std::string out(class_name(made_->name_));
      out += '(';
      for (std::size_t i = 0; i < made_->repr_.size(); ++i) {
        if (i != 0) out += ", ";
        out += made_->repr_[i].name;
        out += '=';
        out += made_->repr_[i].text(data);
      }
      out += ')';
      return to_str(out);
    });
  }

  static PyObject* blank() {
    return guarded([] { return made_->class_.create(); });
  }

  // The one class of this Data in this extension module, set when it is made.
  static inline ReceiptClass* made_ = nullptr;

  const char* name_;
  NativeClass<Data> class_;
  std::span<const ReprPart<Data>> repr_;
};

// ---- exclusive borrowing ----

// The state of an object that serves one call at a time. A method that changes the object
// takes it exclusively for its whole run, also while it releases the interpreter lock; a
// getter or the representation takes it shared. A conflicting borrow fails at once, as a
// Failure: RuntimeError "Already borrowed" for a second exclusive borrow (or one while a
// shared borrow is out), "Already mutably borrowed" for a shared borrow during an exclusive
// one. Nothing waits, so a thread that holds the interpreter lock never blocks on a thread
// that needs it. The guards give the borrow back when they go, with or without the
// interpreter lock held:
//
//   NativeClass<BorrowCell<std::optional<Reader>>> g_reader("quarvel._quarvel.Reader");
//
//   PyObject* reader_read(PyObject* self, PyObject* args, PyObject* kwargs) {
//     return guarded([&]() -> PyObject* {
//       // ... convert the arguments first ...
//       auto borrowed = native_data<BorrowCell<std::optional<Reader>>>(self).borrow_mut();
//       if (!borrowed) return raise_failure(borrowed.error());
//       std::optional<Reader>& reader = **borrowed;
//       Result<Window, ReaderError> window = unexpected(ReaderError{});
//       {
//         ReleaseGil unlocked;  // the object stays borrowed meanwhile
//         window = reader->read();
//       }
//       ...
//     });
//   }
template <class T>
class BorrowCell {
 public:
  template <class G>
  class Guard {
   public:
    Guard(Guard&& o) noexcept : cell_(std::exchange(o.cell_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (cell_ != nullptr) cell_->give_back(kExclusive ? 0 : -1);
    }
    G& operator*() const { return cell_->value_; }
    G* operator->() const { return &cell_->value_; }

   private:
    friend class BorrowCell;
    static constexpr bool kExclusive = !std::is_const_v<G>;
    explicit Guard(BorrowCell* cell) : cell_(cell) {}
    BorrowCell* cell_;
  };
  using Exclusive = Guard<T>;
  using Shared = Guard<const T>;

  template <class... Args>
  explicit BorrowCell(Args&&... args) : value_(std::forward<Args>(args)...) {}
  BorrowCell(const BorrowCell&) = delete;
  BorrowCell& operator=(const BorrowCell&) = delete;

  // For a method that changes the object.
  Outcome<Exclusive> borrow_mut() {
    std::int64_t free = 0;
    if (!state_.compare_exchange_strong(free, kMutable, std::memory_order_acquire)) {
      return unexpected(runtime_error("Already borrowed"));
    }
    return Exclusive(this);
  }
  // For a getter or the representation; any number may be out at once.
  Outcome<Shared> borrow() {
    std::int64_t seen = state_.load(std::memory_order_relaxed);
    do {
      if (seen == kMutable) return unexpected(runtime_error("Already mutably borrowed"));
    } while (!state_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire));
    return Shared(this);
  }

 private:
  static constexpr std::int64_t kMutable = -1;  // else the count of shared borrows
  // An exclusive guard resets the state to 0; a shared one counts down (adds -1).
  void give_back(std::int64_t how) {
    if (how == 0) {
      state_.store(0, std::memory_order_release);
    } else {
      state_.fetch_add(how, std::memory_order_release);
    }
  }

  T value_;
  std::atomic<std::int64_t> state_{0};
};

// ---- the model mutex ----

// The mutex of an object that runs a native model. The runs take it after releasing the
// interpreter lock and give it back before taking that lock again; short reads (getters,
// the representation) take it with the interpreter lock held and so wait for a running
// call, which never needs the interpreter lock: no cycle. Work under it that ends by an
// exception (not by an error result) may have left the model half-changed, so it poisons
// the mutex for good: every later use fails with RuntimeError `poisoned_message`.
class PoisoningMutex {
 public:
  explicit PoisoningMutex(const char* poisoned_message) : poisoned_message_(poisoned_message) {}
  PoisoningMutex(const PoisoningMutex&) = delete;
  PoisoningMutex& operator=(const PoisoningMutex&) = delete;

  // Runs `work()`, which returns an Outcome, under the mutex; the exception of a failed
  // work passes on once the mutex is poisoned and given back.
  template <class F>
  auto locked(F&& work) -> decltype(work()) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return unexpected(runtime_error(poisoned_message_));
    try {
      switch (next_fault_.exchange(Fault::None)) {
        case Fault::None: break;
        case Fault::Exception: throw std::runtime_error("injected fault under the model mutex");
        case Fault::Allocation: throw std::bad_alloc();
      }
      return work();
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  // Test seam: the next work under any such mutex of this extension module ends by an
  // internal fault, an exception or (with `allocation`) the allocator's, as a failure deep
  // in a run would. Only the test extension reaches it.
  static void fail_next_work(bool allocation) {
    next_fault_.store(allocation ? Fault::Allocation : Fault::Exception);
  }

 private:
  enum class Fault : int { None, Exception, Allocation };
  static inline std::atomic<Fault> next_fault_{Fault::None};

  std::mutex mutex_;
  bool poisoned_ = false;
  const char* poisoned_message_;
};

}  // namespace quarvel::py

// The classes of the module: immutable heap types that Python cannot instantiate, whose
// instances each own one native value (a receipt, an output, a loaded model's state), with
// read-only getters over that value, the "Name(field=value, ...)" representation, and the
// poisoning mutex of objects that hold a native model.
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
// A getter that does more than read one field is an ordinary getter function reading
// native_data<T>(self) inside guarded(). Objects that run a native model keep it behind a
// PoisoningMutex (below).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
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

// The type flags of every such class: immutable from Python, and without a constructor, so
// calling it raises the interpreter's TypeError "cannot create '<name>' instances".
inline constexpr unsigned long kNativeClassFlags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE;

// "QwenModel" of "quarvel.QwenModel".
std::string_view class_name(const char* qualified_name);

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
  // type knows its module. A new reference, or null with a Python error set.
  template <std::size_t K>
  PyObject* make(PyType_Slot (&slots)[K], PyObject* module = nullptr) {
    static_assert(K <= kMaxSlots, "a class has at most kMaxSlots slots");
    // The interpreter reads the slots only while it makes the type. Room for the dealloc
    // slot and the terminator.
    std::array<PyType_Slot, kMaxSlots + 2> all{};
    std::size_t n = 0;
    for (; n < K && slots[n].slot != 0; ++n) all[n] = slots[n];
    all[n] = {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_native<Data>)};
    PyType_Spec spec{name_, static_cast<int>(sizeof(NativeObject<Data>)), 0, kNativeClassFlags, all.data()};
    return type_once(type_, &spec, module);
  }

  // A new instance owning a Data made from `args`, or null with a Python error set; the
  // class must have been made. A failed allocation throws, for guarded() to report.
  template <class... Args>
  PyObject* create(Args&&... args) {
    if (type_ == nullptr) return raise_runtime_error(fmt::format("{} type is not registered", class_name(name_)));
    auto* type = reinterpret_cast<PyTypeObject*>(type_);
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

// A field's value as a new Python object: str (UTF-8), bool, int, float, or a list of
// floats or of ints.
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
  } else {
    static_assert(std::is_same_v<T, std::vector<std::uint32_t>>, "no Python form for this field type");
    return u32_list(value);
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
      return work();
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  const char* poisoned_message_;
};

}  // namespace quarvel::py

// A request/response driver that lets the Python tests compare this library with their
// own implementation written from the byte tables:
//   format_exchange_driver REQUESTS
// answers the requests in the file REQUESTS and writes the responses to REQUESTS + ".out".
//
// Requests are little-endian records, each opened by an operation byte; every response
// opens with a status byte (0 ok, 1 failure followed by a u32-prefixed message).
#include <cstdint>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "driver_main.hpp"
#include "format/drav_v2_layout.hpp"
#include "format/drav_v2_reader.hpp"
#include "format/drav_v2_writer.hpp"
#include "format/drav_v2_tile.hpp"

namespace quarvel {
namespace {

using Bytes = std::vector<std::uint8_t>;

enum Op : std::uint8_t {
  kPack = 1,       // codec u8, n u32, n codes (t + 1)        -> u32 length, payload
  kUnpack = 2,     // codec u8, n u32, u32 length, payload     -> n codes
  kLayout = 3,     // version u16, tag u8, seed u64, domain u64, group u16 -> 24 bytes
  kReadLayout = 4, // version u16, 24 bytes                    -> group u16, tag u8, seed u64, domain u64
  kExpected = 5,   // codec u8, C u64, group u16, u32 count, counts -> four u64
  kMinimum = 6,    // codec u8, C u64, group u16                -> four u64
  kPlane = 7,      // group u16, n u32, n raw trit bytes, u32 count, scales u16 -> nothing
  // codec u8, u32 N, per tensor (u32 name length, name, u32 rank, u64 dims, u16 group,
  // u8 transform tag, u64 seed, u64 domain), u32 count, plane counts, then per tile
  // u8 planes and per plane (u16 n, n codes, u16 scale count, scales)
  //   -> u64 length, the package file, the 121 ledger bytes
  kWritePackage = 8,
  // u32 path length, path -> 32 package-id bytes, 121 ledger bytes, u32 N, then in name
  // order (u32 name length, name, 32 semantic-digest bytes, u64 planes visited)
  kOpenStrict = 9,
  // u32 path length, path -> the ten u64 fields of the indexed runtime ledger, u8 codec tag,
  // u64 tensor count, u64 file length
  kRuntimeLedger = 10,
};

class Reader {
 public:
  explicit Reader(const Bytes& b) : b_(b) {}
  bool done() const { return pos_ >= b_.size(); }
  std::uint64_t le(int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= std::uint64_t{b_.at(pos_++)} << (8 * i);
    return v;
  }
  Bytes take(std::size_t n) {
    if (n > b_.size() - pos_) throw std::out_of_range("request cut short");
    Bytes out(b_.begin() + static_cast<std::ptrdiff_t>(pos_), b_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return out;
  }

 private:
  const Bytes& b_;
  std::size_t pos_ = 0;
};

struct Writer {
  Bytes out;
  void le(std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void bytes(std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
  void ok() { out.push_back(0); }
  void fail(const std::string& message) {
    out.push_back(1);
    le(message.size(), 4);
    bytes(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
  }
  void physical(const Result<DravV2TensorPhysical, DravV2PackageError>& r) {
    if (!r) return fail(r.error().message());
    ok();
    le(r->payload_bytes, 8);
    le(r->scale_bytes, 8);
    le(r->padding_trits, 8);
    le(r->terminal_padding_bits, 8);
  }
};

DravV2Codec codec_of(std::uint64_t v) { return DravV2Codec(static_cast<DravV2Codec::Value>(v)); }

// A malformed request (an unknown operation, a record cut short) ends the whole exchange:
// nothing after it can be read.
void answer(Reader& in, Writer& w) {
  switch (in.le(1)) {
    case kPack: {
      const DravV2Codec codec = codec_of(in.le(1));
      const Bytes codes = in.take(in.le(4));
      std::vector<Trit> trits;
      for (std::uint8_t c : codes) trits.push_back(static_cast<Trit>(c - 1));
      auto r = pack_drav_v2_plane(codec, trits);
      if (!r) return w.fail(r.error().message());
      w.ok();
      w.le(r->size(), 4);
      return w.bytes(*r);
    }
    case kUnpack: {
      const DravV2Codec codec = codec_of(in.le(1));
      const auto n = static_cast<std::size_t>(in.le(4));
      const Bytes payload = in.take(in.le(4));
      std::vector<Trit> out;
      auto r = n >= 1 && n <= 256 ? unpack_drav_v2_plane_into(codec, payload, n, out)
                                  : unpack_semantic_plane_into(codec, payload, n, out);
      if (!r) return w.fail(r.error().message());
      w.ok();
      for (Trit t : out) w.out.push_back(static_cast<std::uint8_t>(t + 1));
      return;
    }
    case kLayout: {
      const auto version = static_cast<std::uint16_t>(in.le(2));
      const auto tag = in.le(1);
      const std::uint64_t seed = in.le(8);
      const std::uint64_t domain = in.le(8);
      const auto group = static_cast<std::size_t>(in.le(2));
      const DravV2Transform t = tag == 1 ? DravV2Transform::signed_rht(seed, domain) : DravV2Transform::none();
      auto bytes = encode_layout(version, t, group);
      if (!bytes) return w.fail("outside the format");
      w.ok();
      return w.bytes(*bytes);
    }
    case kReadLayout: {
      const auto version = static_cast<std::uint16_t>(in.le(2));
      const Bytes record = in.take(24);
      DravV2Cursor cursor(record);
      auto r = read_layout(cursor, version);
      if (!r) return w.fail(r.error().message());
      w.ok();
      w.le(r->scale_group, 2);
      w.le(r->transform.kind == DravV2Transform::Kind::SignedRht ? 1 : 0, 1);
      w.le(r->transform.seed, 8);
      return w.le(r->transform.domain, 8);
    }
    case kExpected: {
      const DravV2Codec codec = codec_of(in.le(1));
      const auto c = static_cast<std::size_t>(in.le(8));
      const auto group = static_cast<std::size_t>(in.le(2));
      const Bytes counts = in.take(in.le(4));
      return w.physical(expected_tensor_physical(codec, c, counts, group));
    }
    case kMinimum: {
      const DravV2Codec codec = codec_of(in.le(1));
      const auto c = static_cast<std::size_t>(in.le(8));
      const auto group = static_cast<std::size_t>(in.le(2));
      return w.physical(minimum_tensor_physical(codec, c, group));
    }
    case kPlane: {
      const auto group = static_cast<std::size_t>(in.le(2));
      const Bytes raw = in.take(in.le(4));
      std::vector<Trit> trits(raw.begin(), raw.end());
      std::vector<std::uint16_t> scales(in.le(4));
      for (auto& s : scales) s = static_cast<std::uint16_t>(in.le(2));
      auto r = DravV2Plane::new_with_scale_group_size(std::move(trits), std::move(scales), group);
      if (!r) return w.fail(r.error().message());
      return w.ok();
    }
    case kWritePackage: {
      const DravV2Codec codec = codec_of(in.le(1));
      std::vector<DravV2StreamTensorSpec> specs(in.le(4));
      for (auto& spec : specs) {
        const Bytes name = in.take(in.le(4));
        spec.name.assign(name.begin(), name.end());
        spec.shape.resize(in.le(4));
        for (auto& d : spec.shape) d = in.le(8);
        spec.scale_group = static_cast<std::size_t>(in.le(2));
        const bool rht = in.le(1) == 1;
        const std::uint64_t seed = in.le(8);
        const std::uint64_t domain = in.le(8);
        spec.transform = rht ? DravV2Transform::signed_rht(seed, domain) : DravV2Transform::none();
      }
      const Bytes counts = in.take(in.le(4));
      // Each tile's planes take the scale group of the tensor they belong to.
      std::vector<std::size_t> tile_groups;
      for (const auto& spec : specs) {
        std::uint64_t c = 1;
        for (auto d : spec.shape) c *= d;
        for (std::uint64_t t = 0; t < (c + 255) / 256; ++t) tile_groups.push_back(spec.scale_group);
      }
      std::vector<std::vector<DravV2Plane>> tiles;
      for (std::size_t t = 0; t < counts.size(); ++t) {
        std::vector<DravV2Plane> planes;
        const auto count = in.le(1);
        for (std::uint64_t p = 0; p < count; ++p) {
          const Bytes codes = in.take(in.le(2));
          std::vector<Trit> trits;
          for (std::uint8_t c : codes) trits.push_back(static_cast<Trit>(c - 1));
          std::vector<std::uint16_t> scales(in.le(2));
          for (auto& sc : scales) sc = static_cast<std::uint16_t>(in.le(2));
          auto plane = DravV2Plane::new_with_scale_group_size(std::move(trits), std::move(scales),
                                                              t < tile_groups.size() ? tile_groups[t] : 128);
          if (!plane) return w.fail(plane.error().message());
          planes.push_back(std::move(*plane));
        }
        tiles.push_back(std::move(planes));
      }
      auto plan = DravV2PackageStreamPlan::create(codec, specs, counts);
      if (!plan) return w.fail(plan.error().message());
      char path[] = "/tmp/quarvel-exchange-XXXXXX";
      const int fd = mkstemp(path);
      if (fd < 0) return w.fail("mkstemp");
      unlink(path);
      auto writer = DravV2PackageStreamWriter::create(FileWriter(fd), std::move(*plan));
      if (!writer) return w.fail(writer.error().message());
      for (const auto& planes : tiles) {
        auto r = writer->push_planes(planes);
        if (!r) return w.fail(r.error().message());
      }
      auto done = std::move(*writer).finish();
      if (!done) return w.fail(done.error().message());
      const std::uint64_t length = *done->second.end_offset();
      Bytes file(length);
      if (pread(done->second.fd(), file.data(), file.size(), 0) != static_cast<ssize_t>(length)) return w.fail("pread");
      w.ok();
      w.le(length, 8);
      w.bytes(file);
      const auto ledger = done->first.to_bytes();
      return w.bytes(ledger);
    }
    case kOpenStrict: {
      const Bytes path = in.take(in.le(4));
      auto file = open_read(std::string(path.begin(), path.end()), Follow::NoLinks);
      if (!file) return w.fail(file.error().message());
      auto reader = DravV2PackageReader::new_strict(std::move(*file));
      if (!reader) return w.fail(reader.error().message());
      struct Counter final : DravV2PlaneVisitor {
        std::uint64_t planes = 0;
        void visit_plane(const DravV2PlaneView&) override { ++planes; }
      };
      Writer body;
      for (const IndexedTensor& t : reader->tensors()) {
        Counter counter;
        if (auto visited = reader->visit_packed_tensor(t.name, counter); !visited) {
          return w.fail(visited.error().message());
        }
        body.le(t.name.size(), 4);
        body.bytes(std::span(reinterpret_cast<const std::uint8_t*>(t.name.data()), t.name.size()));
        body.bytes(t.semantic_digest);
        body.le(counter.planes, 8);
      }
      if (auto same = reader->verify_unchanged(); !same) return w.fail(same.error().message());
      w.ok();
      w.bytes(reader->package_id().bytes());
      w.bytes(reader->package_ledger().to_bytes());
      w.le(reader->tensor_count(), 4);
      return w.bytes(body.out);
    }
    case kRuntimeLedger: {
      const Bytes path = in.take(in.le(4));
      auto file = open_read(std::string(path.begin(), path.end()), Follow::NoLinks);
      if (!file) return w.fail(file.error().message());
      auto reader = DravV2PackageReader::new_strict(std::move(*file));
      if (!reader) return w.fail(reader.error().message());
      auto ledger = reader->indexed_runtime_ledger();
      if (!ledger) return w.fail(ledger.error().message());
      w.ok();
      for (const std::uint64_t field : {ledger->payload_bytes, ledger->scale_bytes, ledger->allocation_map_bytes,
                                        ledger->rank_prefix_bytes, ledger->allocation_map_bits,
                                        ledger->terminal_map_bits, ledger->reserved, ledger->tiles, ledger->planes,
                                        ledger->resident_bytes}) {
        w.le(field, 8);
      }
      w.le(reader->codec().tag(), 1);
      w.le(reader->tensor_count(), 8);
      return w.le(reader->file_length(), 8);
    }
    default:
      throw std::runtime_error("unknown request");
  }
}

// Empty on success, else what failed.
std::string run(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return "cannot read " + path;
  const Bytes requests((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  Reader in(requests);
  Writer w;
  while (!in.done()) answer(in, w);
  std::ofstream out(path + ".out", std::ios::binary);
  out.write(reinterpret_cast<const char*>(w.out.data()), static_cast<std::streamsize>(w.out.size()));
  return out ? std::string() : "cannot write " + path + ".out";
}

}  // namespace
}  // namespace quarvel

int main(int argc, char** argv) {
  return quarvel::testing::driver_main<std::string>(argc, argv, quarvel::run, "REQUESTS");
}

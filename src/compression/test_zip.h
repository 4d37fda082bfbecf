// A zip writer for tests that writes exactly what it is told, including what no well-behaved
// writer would: sizes and checksums that lie, device and FIFO entries, set-user-ID modes, link
// entries, names that climb. Stored or deflated entries, Unix attributes, no zip64.
#ifndef ORVIX_COMPRESSION_TEST_ZIP_H_
#define ORVIX_COMPRESSION_TEST_ZIP_H_

#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace orvix::compression::testing {

struct RawEntry {
  std::string name;
  std::string data;  // the uncompressed content (a link's target for S_IFLNK)
  // Unix file type and permission bits as stored in the external attributes; 0 writes none.
  uint32_t mode = S_IFREG | 0644;
  bool deflate = false;
  // What the headers claim instead of the truth.
  std::optional<uint32_t> declared_size;
  std::optional<uint32_t> declared_crc;
  // The bytes stored instead of the (compressed) content.
  std::optional<std::string> stored;
};

inline RawEntry File(std::string name, std::string data, uint32_t perm = 0644) {
  return {.name = std::move(name), .data = std::move(data), .mode = S_IFREG | perm};
}
inline RawEntry Dir(std::string name, uint32_t perm = 0755) {
  return {.name = std::move(name), .mode = S_IFDIR | perm};
}
inline RawEntry Link(std::string name, std::string target) {
  return {.name = std::move(name), .data = std::move(target), .mode = S_IFLNK | 0777};
}

inline std::string Deflate(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string ZipBytes(const std::vector<RawEntry>& entries) {
  auto u16 = [](std::string& s, uint32_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>((v >> 8) & 0xff));
  };
  auto u32 = [&](std::string& s, uint32_t v) {
    u16(s, v & 0xffff);
    u16(s, v >> 16);
  };
  std::string out, central;
  for (const RawEntry& e : entries) {
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const std::string body = e.stored ? *e.stored : e.deflate ? Deflate(e.data) : e.data;
    const uint32_t crc = e.declared_crc.value_or(static_cast<uint32_t>(crc32(
        0L, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))));
    const uint32_t size = e.declared_size.value_or(static_cast<uint32_t>(e.data.size()));
    const uint32_t method = e.deflate ? 8 : 0;
    auto common = [&](std::string& s) {
      u16(s, 20);      // version needed
      u16(s, 0);       // flags
      u16(s, method);  // method
      u16(s, 0);       // time
      u16(s, 0x21);    // date: 1980-01-01
      u32(s, crc);
      u32(s, static_cast<uint32_t>(body.size()));
      u32(s, size);
      u16(s, static_cast<uint32_t>(e.name.size()));
      u16(s, 0);  // extra
    };
    u32(out, 0x04034b50);
    common(out);
    out += e.name;
    out += body;

    u32(central, 0x02014b50);
    u16(central, e.mode != 0 ? (3u << 8) | 20 : 20);  // made by: Unix when it has a mode
    common(central);
    u16(central, 0);  // comment
    u16(central, 0);  // disk
    u16(central, 0);  // internal attributes
    uint32_t external = e.mode << 16;
    if ((e.mode & S_IFMT) == S_IFDIR) external |= 0x10;
    u32(central, external);
    u32(central, offset);
    central += e.name;
  }
  const uint32_t cd_offset = static_cast<uint32_t>(out.size());
  out += central;
  u32(out, 0x06054b50);
  u16(out, 0);
  u16(out, 0);
  u16(out, static_cast<uint32_t>(entries.size()));
  u16(out, static_cast<uint32_t>(entries.size()));
  u32(out, static_cast<uint32_t>(central.size()));
  u32(out, cd_offset);
  u16(out, 0);
  return out;
}

inline void WriteZip(const std::string& path, const std::vector<RawEntry>& entries) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << ZipBytes(entries);
}

}  // namespace orvix::compression::testing

#endif  // ORVIX_COMPRESSION_TEST_ZIP_H_

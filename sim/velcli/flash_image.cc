/*
 * Keeps a flash in memory and mirrors it to one file, which is read whole at the start and
 * rewritten whole on a change. The listing is not stored apart but decoded from the first records
 * on each call, so it follows whatever was last programmed. Encoding and decoding use the same
 * offsets and must change together.
 */
#include "sim/velcli/flash_image.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace velcli {

namespace {

uint32_t get_u32(const std::string& b, size_t at) {
  uint32_t v = 0;
  // The cast keeps a byte such as 0x80 from being sign-extended over the bytes already shifted in.
  for (size_t i = 0; i < 4; ++i)
    v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

void put_u32(std::string& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i)
    b[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
}

std::string field(const std::string& b, size_t at, size_t size) {
  std::string text = b.substr(at, size);
  return text.substr(0, text.find('\0'));
}

}  // namespace

std::vector<dir_entry> default_directory() {
  return {
      {"dirtable", 0x00000, 0x00200, "1.0"}, {"bootcode", 0x00200, 0x04000, "3.12"},
      {"asfinit", 0x04200, 0x01000, "1.05"}, {"cpu", 0x05200, 0x08000, "7.1.11"},
      {"pxe", 0x0d200, 0x10000, "9.0.2"},
  };
}

std::string encode_directory(const std::vector<dir_entry>& entries) {
  std::string records(record_size * directory_records, '\0');
  for (size_t i = 0; i < entries.size() && i < directory_records; ++i) {
    const size_t at = i * record_size;
    // Cut to 9 of the field's 10 bytes, so that the zero fill of records leaves a closing NUL; the
    // version likewise to 13 of 14.
    const std::string name = entries[i].name.substr(0, 9);
    const std::string version = entries[i].version.substr(0, 13);
    records.replace(at, name.size(), name);
    put_u32(records, at + 10, entries[i].start);
    put_u32(records, at + 14, entries[i].length);
    records.replace(at + 18, version.size(), version);
  }
  return records;
}

flash_image::flash_image(std::string path) : path_(std::move(path)) {
  std::ifstream in(path_, std::ios::binary);
  if (in) {
    std::ostringstream all;
    all << in.rdbuf();
    bytes_ = all.str();
    return;
  }
  // A fresh flash: the directory, then a recognisable pattern.
  bytes_.resize(default_flash_size);
  for (uint32_t i = 0; i < default_flash_size; ++i)
    bytes_[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  // 16 records of 32 bytes take 0x200 bytes, just up to where the default bootcode entry starts.
  const std::string records = encode_directory(default_directory());
  bytes_.replace(0, records.size(), records);
  store();
}

std::vector<dir_entry> flash_image::directory() const {
  std::vector<dir_entry> entries;
  for (size_t i = 0; i < directory_records; ++i) {
    const size_t at = i * record_size;
    if (at + record_size > bytes_.size())
      break;
    const unsigned char first = static_cast<unsigned char>(bytes_[at]);
    // 0 marks an unused record, 0xFF erased flash: without the second test, the padding after a
    // very short image would be listed as entries.
    if (first == 0 || first == 0xFF)
      break;
    entries.push_back({field(bytes_, at, 10), get_u32(bytes_, at + 10), get_u32(bytes_, at + 14),
                       field(bytes_, at + 18, 14)});
  }
  return entries;
}

std::string flash_image::first_bytes(uint32_t n) const {
  std::string out = bytes_.substr(0, n);
  out.resize(n, '\xFF');
  return out;
}

bool flash_image::program(const std::string& image) {
  // Taken before bytes_ is replaced, since nothing else holds the size: a longer image is cut to
  // it, a shorter one filled up with 0xFF.
  const size_t flash_size = bytes_.size();
  bytes_ = image.substr(0, flash_size);
  bytes_.resize(flash_size, '\xFF');
  return store();
}

bool flash_image::store() const {
  std::ofstream out(path_, std::ios::binary | std::ios::trunc);
  out.write(bytes_.data(), static_cast<std::streamsize>(bytes_.size()));
  return static_cast<bool>(out);
}

}  // namespace velcli

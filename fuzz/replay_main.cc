// Replays every file of the given corpus directories through a fuzz target, so that each
// input a fuzzer ever found stays tested in the ordinary test run, without a fuzzer.
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

bool read_whole(const std::string& path, std::vector<uint8_t>& out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr)
    return false;
  uint8_t chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
    out.insert(out.end(), chunk, chunk + n);
  fclose(f);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr)
    LLVMFuzzerInitialize(&argc, &argv);
  int replayed = 0;
  for (int i = 1; i < argc; ++i) {
    DIR* dir = opendir(argv[i]);
    if (dir == nullptr) {
      fprintf(stderr, "cannot open corpus %s\n", argv[i]);
      return 1;
    }
    std::vector<std::string> names;
    while (struct dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.')
        names.emplace_back(entry->d_name);
    }
    closedir(dir);
    for (const std::string& name : names) {
      std::vector<uint8_t> bytes;
      if (!read_whole(std::string(argv[i]) + "/" + name, bytes)) {
        fprintf(stderr, "cannot read %s\n", name.c_str());
        return 1;
      }
      // An exact-size copy, so a read past the end is caught by the sanitizers.
      std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() == 0 ? 1 : bytes.size()]);
      if (!bytes.empty())
        memcpy(exact.get(), bytes.data(), bytes.size());
      // An input that runs this long has hung: the alarm ends the replay, which then fails.
      alarm(120);
      LLVMFuzzerTestOneInput(exact.get(), bytes.size());
      alarm(0);
      ++replayed;
    }
  }
  fprintf(stderr, "replayed %d inputs\n", replayed);
  return replayed > 0 ? 0 : 1;
}

#include "nicmaint/new_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "nicmaint/settings.h"

namespace {

// An image larger than any flash the listing can describe is refused later by its size, so
// no more than that is ever held.
constexpr uint64_t most_image_bytes = (uint64_t{1} << 31) + 1;

std::vector<unsigned char> image;
// The path the bytes were read from: a run reads its one -n path once.
std::string read_from;
bool taken = false;

}  // namespace

bool take_new_image() {
  taken = true;
  read_from = tool_settings.new_fw_path;
  image.clear();
  if (!is_set(tool_settings.new_fw_path))
    return true;
  // Non-blocking, so that a FIFO cannot stall the checks; only a regular file is an image.
  const int fd = open(tool_settings.new_fw_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat status {};
  if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    emit_msg("File %s is not a regular file that can be read as an image.\n",
             tool_settings.new_fw_path);
    if (fd >= 0)
      close(fd);
    return false;
  }
  unsigned char chunk[65536];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      emit_msg("Cannot read the image %s: %s.\n", tool_settings.new_fw_path, strerror(errno));
      image.clear();
      close(fd);
      return false;
    }
    if (n == 0 || image.size() >= most_image_bytes)
      break;
    image.insert(image.end(), chunk, chunk + n);
  }
  close(fd);
  return true;
}

const std::vector<unsigned char>& new_image_bytes() {
  // Dialogues run without the pre-flight (tests, fuzzers) read the image on first use.
  if (!taken || read_from != tool_settings.new_fw_path)
    take_new_image();
  return image;
}

void keep_new_image_bytes(std::vector<unsigned char> bytes) {
  image = std::move(bytes);
  read_from = tool_settings.new_fw_path;
  taken = true;
}

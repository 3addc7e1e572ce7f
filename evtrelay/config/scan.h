// The result of a configuration scan: where the next call goes on, a failure, or the end
// of the input. The three are kept apart by a tag rather than by magic pointer values.
#pragma once

#include <cstddef>

namespace evtrelay {

// Token buffers and value fields hold 1023 characters and a terminator.
inline constexpr std::size_t token_size = 1024;

class scan_pos {
 public:
  static constexpr scan_pos at(const char* pos) { return scan_pos(kind::position, pos); }
  static constexpr scan_pos null() { return scan_pos(kind::failure, nullptr); }
  static constexpr scan_pos end_marker() { return scan_pos(kind::end, nullptr); }

  constexpr bool is_null() const { return kind_ == kind::failure; }
  constexpr bool is_end() const { return kind_ == kind::end; }
  constexpr bool is_position() const { return kind_ == kind::position; }
  // Only meaningful for a position.
  constexpr const char* pos() const { return pos_; }

  // The end marker counts as lying at or beyond every end of input.
  constexpr bool reached(const char* end) const {
    return kind_ == kind::end || (kind_ == kind::position && pos_ >= end);
  }

  friend constexpr bool operator==(const scan_pos&, const scan_pos&) = default;

 private:
  enum class kind { position, failure, end };
  constexpr scan_pos(kind k, const char* pos) : kind_(k), pos_(pos) {}
  kind kind_;
  const char* pos_;
};

}  // namespace evtrelay

#pragma once
// The one owner of a file descriptor: closes it when dropped, moves but never copies; and the one way to
// read a folder's entries.

#include <functional>
#include <utility>

#include <dirent.h>

#include "base/error.h"

namespace tolvane {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and takes `fd`.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed, so that no file or socket the program
// opens later takes their place and receives its console output. Call first thing in main().
void ensure_standard_descriptors();

// Calls visit(entry) for each entry but "." and ".." of the folder `folder` refers to, until it returns
// false. Reads through a descriptor of its own, since a directory stream moves the offset of the one it
// reads; `folder` stays the caller's. Fails with the system's error alone (its text and OS code; the
// caller names what it was reading) when the folder cannot be opened or read; entries read before a read
// error have been visited.
Status for_each_entry(int folder, const std::function<bool(const dirent&)>& visit);

}  // namespace tolvane

// Tests run as root, and permission bits bind the superuser only while it lacks
// the capabilities that override them (the one for every access, and the one
// that reads and searches regardless). Dropped from the calling thread's
// effective set only (credentials are per thread), so they can be raised again.
#pragma once

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace hxtest {

class FileAccessOverrideDropped {
 public:
  FileAccessOverrideDropped() { Set(false); }
  ~FileAccessOverrideDropped() { Set(true); }
  FileAccessOverrideDropped(const FileAccessOverrideDropped&) = delete;
  FileAccessOverrideDropped& operator=(const FileAccessOverrideDropped&) = delete;

 private:
  static void Set(bool on) {
    if (geteuid() != 0) return;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
    const unsigned bits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    data[0].effective = on ? (data[0].effective | bits) : (data[0].effective & ~bits);
    ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
  }
};

}  // namespace hxtest

#include "driver/driver_diagnosis.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "driver/driver_transport.h"

namespace {

// A device whose access check answers with a fixed errno (0: accessible).
class AccessOnly : public pwr::DriverTransport {
public:
    explicit AccessOnly(int accessErrno) : m_errno(accessErrno) {}
    int open(const char*, int) override { return -1; }
    int ioctl(int, unsigned long, void*) override { return -1; }
    ssize_t read(int, void*, size_t) override { return -1; }
    int close(int) override { return 0; }
    int access(const char* path, int) override {
        m_path = path;
        errno = m_errno;
        return m_errno == 0 ? 0 : -1;
    }
    std::string m_path;

private:
    int m_errno;
};

TEST(DriverDiagnosis, NamesTheDeviceTheReasonAndWhatToDo) {
    struct Case {
        const char* what;
        int accessErrno;
        int requestErrno;
        const char* reason;
        const char* advice;
    };
    const Case cases[] = {
        {"no device", ENOENT, EIO, "does not exist (No such file or directory)", "load the driver"},
        {"no access", EACCES, EIO, "(Permission denied)", "give this user read and write access"},
        {"present but silent", 0, ENOTTY, "does not answer (Inappropriate ioctl for device)", "matches this engine"},
    };
    for (const Case& c : cases) {
        AccessOnly device(c.accessErrno);
        const std::string text = pwr::describeDriverFailure(device, c.requestErrno);
        EXPECT_EQ(device.m_path, pwr::driverDevicePath()) << c.what;
        EXPECT_NE(text.find("device " + pwr::driverDevicePath() + " "), std::string::npos) << c.what << ": " << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << c.what << ": " << text;
        EXPECT_NE(text.find(c.advice), std::string::npos) << c.what << ": " << text;
        EXPECT_NE(text.find("HX_SIM_DRIVER=1"), std::string::npos) << c.what << ": " << text;
    }
}

}  // namespace

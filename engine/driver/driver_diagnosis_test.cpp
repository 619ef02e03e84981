/*
 * Checks the wording of the failure texts against a fake transport, so no device or driver is
 * needed. The fake fixes the result of the access check, which together with the request's errno
 * selects the branch of describeDriverFailure. The simulation case also needs environment
 * variables set, because the choice of that text depends on them.
 */
#include "driver/driver_diagnosis.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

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
        // describeDriverFailure reads errno after the call, so the fake sets it as the system call
        // would.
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
    // The first two rows pass EIO as the request's errno but expect the access check's reason. In
    // the third, access succeeds, so ENOTTY must show instead.
    const Case cases[] = {
        {"no device", ENOENT, EIO, "does not exist (No such file or directory)", "load the driver"},
        {"no access", EACCES, EIO, "(Permission denied)", "give this user read and write access"},
        {"present but silent", 0, ENOTTY, "does not answer (Inappropriate ioctl for device)", "matches this engine"},
    };
    for (const Case& c : cases) {
        AccessOnly device(c.accessErrno);
        const std::string text = pwr::describeDriverFailure(device, c.requestErrno);
        EXPECT_EQ(device.m_path, pwr::driverDevicePath()) << c.what;
        // The space after the path makes sure that the name ends there.
        EXPECT_NE(text.find("device " + pwr::driverDevicePath() + " "), std::string::npos) << c.what << ": " << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << c.what << ": " << text;
        EXPECT_NE(text.find(c.advice), std::string::npos) << c.what << ": " << text;
        EXPECT_NE(text.find("HX_SIM_DRIVER=1"), std::string::npos) << c.what << ": " << text;
    }
}

// The simulated driver answers "no such device" only when its profile cannot
// be used: the advice is to mend the profile, not to load or simulate a driver
// the user is already simulating.
TEST(DriverDiagnosis, AnUnusableSimulationProfileIsToldAsSuch) {
    const char* profile = "/nowhere/broken-profile.json";
    setenv("HX_SIM_DRIVER", "1", 1);
    setenv("HX_SIM_PROFILE", profile, 1);
    // ENODEV together with the selected simulation leads to the profile text; the EIO passed below
    // must not matter.
    AccessOnly device(ENODEV);
    const std::string text = pwr::describeDriverFailure(device, EIO);
    // The environment is shared by the whole process, so it is restored before the checks.
    unsetenv("HX_SIM_DRIVER");
    unsetenv("HX_SIM_PROFILE");
    EXPECT_NE(text.find("HX_SIM_DRIVER=1"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("platform profile ") + profile + " cannot be used"), std::string::npos) << text;
    EXPECT_NE(text.find("Correct the profile"), std::string::npos) << text;
    // Equality with npos means that the phrase is absent.
    EXPECT_EQ(text.find("load the driver"), std::string::npos) << text;
    EXPECT_EQ(text.find("run on the simulated platform"), std::string::npos) << text;
}

}  // namespace

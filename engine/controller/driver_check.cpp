#include <cerrno>
#include <cstring>
#include <vector>

#include "base/log.h"
#include "controller/controller.h"
#include "controller/controller_log.h"
#include "data/conversions.h"
#include "driver/driver_diagnosis.h"
#include "driver/driver_transport.h"
#include "managers/collector_manager.h"
#include "operations/device_operations.h"
#include "operations/input_msg.h"

using controller_detail::c_controllerLogTag;

using pwr::PW_LOG_FATAL;
using pwr::PW_LOG_WARNING;

namespace {

constexpr uint64_t c_driverVersionRequest = 0x80086407;

}  // namespace

int Controller::getDriverVersion(hx_driver_version_info& out, const pwr::SystemMetadata& system) {
    out = hx_driver_version_info{0, 0, 0};
    pwr::InputMsg message("IMMEDIATE");
    message.addOperation(new IOCTLOperation(c_driverVersionRequest, "R"));
    CollectorManager::Results results;
    if (m_collectorManager != nullptr && m_collectorManager->doImmediateRead(results, &message, system) == 0 &&
        results.size() == 1) {
        const uint64_t version = pwr::extractNumber<uint64_t>(results.front().second, false);
        out.major = static_cast<uint16_t>(version >> 32);
        out.minor = static_cast<uint16_t>(version >> 16);
        out.patch = static_cast<uint16_t>(version);
        return 0;
    }
    PW_LOG_TAG(c_controllerLogTag, PW_LOG_WARNING, "WARNING: ERROR retrieving driver version info!\n");
    return -1;
}

int Controller::checkAndLoadDriver(pwr::SystemMetadata& system) {
    hx_driver_version_info version{};
    errno = 0;
    if (getDriverVersion(version, system) == 0) {
        return 0;
    }
    // Without a registered collector (no plug-in library was loaded) nothing
    // asked the device, and errno says nothing about it. A failure must never be
    // answered with 0, whatever errno was left behind.
    std::vector<CollectorPlugin*> collectors;
    if (m_collectorManager != nullptr) m_collectorManager->getAllCollectors(collectors);
    const int error = collectors.empty() ? ELIBACC : errno != 0 ? errno : EIO;
    PW_LOG_TAG(c_controllerLogTag, PW_LOG_WARNING, "WARNING: Halvorix driver access error: %s\n",
               std::strerror(error));
    if (collectors.empty()) return error;
    PW_LOG(pwr::PW_LOG_ERROR, "ERROR: %s\n", pwr::describeDriverFailure(*pwr::driverTransport(), error).c_str());
    // The engine runs inside its host's process: a denied access is reported
    // as its error number and the host decides what follows.
    if (error == EACCES) {
        PW_LOG(PW_LOG_FATAL, "%s", c_driverAccessDenied);
    }
    return error;
}

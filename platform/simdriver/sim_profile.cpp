#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "simdriver/simulated_driver.h"

namespace hxsim {

namespace {

using nlohmann::json;

uint64_t number(const json& value, const char* what) {
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    if (value.is_number_integer() && value.get<int64_t>() >= 0) return static_cast<uint64_t>(value.get<int64_t>());
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        size_t used = 0;
        const unsigned long long n = std::stoull(text, &used, 0);
        if (used == text.size()) return n;
    }
    throw std::runtime_error(std::string(what) + " is not a number");
}

uint64_t optional(const json& entry, const char* key, uint64_t fallback = 0) {
    return entry.contains(key) ? number(entry.at(key), key) : fallback;
}

uint64_t versionOf(const json& value) {
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        unsigned major = 0, minor = 0, patch = 0;
        char tail = 0;
        if (std::sscanf(text.c_str(), "%u.%u.%u%c", &major, &minor, &patch, &tail) == 3) {
            if (major > 0xFFFF || minor > 0xFFFF || patch > 0xFFFF) throw std::runtime_error("version out of range");
            return pwr::driverVersion(major, minor, patch);
        }
    }
    return number(value, "version");
}

std::string hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

// The register-model key of a profile entry; the simulated driver builds the same from descriptors.
std::string registerKey(const json& r) {
    const std::string kind = r.at("kind").get<std::string>();
    if (kind == "MSR") {
        const std::string cpu = r.contains("cpu") && !(r.at("cpu").is_string() && r.at("cpu") == "*")
                                    ? std::to_string(number(r.at("cpu"), "cpu"))
                                    : "*";
        return "MSR:" + cpu + ":" + hex(number(r.at("address"), "address"));
    }
    if (kind == "PCI")
        return "PCI:" + std::to_string(optional(r, "bus")) + "." + std::to_string(optional(r, "device")) + "." +
               std::to_string(optional(r, "function")) + "." + hex(optional(r, "offset"));
    if (kind == "IPC")
        return "IPC:" + hex(optional(r, "command")) + "." + hex(optional(r, "subcommand")) + "." +
               hex(optional(r, "address"));
    if (kind == "TELEM")
        return "TELEM:" + r.value("unit", std::string("PUNIT")) + "." + hex(number(r.at("id"), "id"));
    if (kind == "PMT")
        return "PMT:" + hex(number(r.at("guid"), "guid")) + "." + std::to_string(optional(r, "endpoint")) + "." +
               std::to_string(optional(r, "sample"));
    if (kind == "MAILBOX") return "MAILBOX:" + hex(number(r.at("command"), "command"));
    if (kind == "MMIO" || kind == "CONFIGDB" || kind == "PCH-MAILBOX")
        return kind + ":" + hex(number(r.at("address"), "address"));
    return kind;
}

std::vector<SimEvent> events(const json& list) {
    std::vector<SimEvent> out;
    for (const json& e : list) {
        out.push_back({e.at("name").get<std::string>(), optional(e, "after_us"), static_cast<int>(optional(e, "cpu"))});
    }
    return out;
}

}  // namespace

std::shared_ptr<SimulatedDriver> SimulatedDriver::fromProfileText(const std::string& text, std::string& error) {
    try {
        SimProfile p = SimProfile::defaults();
        const json profile = json::parse(text);
        if (profile.contains("cpuid")) p.cpus = static_cast<int>(number(profile.at("cpuid").at("cpus"), "cpus"));
        if (p.cpus < 1 || p.cpus > 65534) throw std::runtime_error("\"cpus\" must be between 1 and 65534");
        const json d = profile.value("driver", json::object());
        if (d.contains("version")) p.version = versionOf(d.at("version"));
        p.present = d.value("present", true);
        if (d.contains("names")) {
            const char* kinds[] = {"tracepoints", "notifiers", "collectors"};
            for (int kind = 0; kind < 3; ++kind) {
                if (!d.at("names").contains(kinds[kind])) continue;
                p.names[kind].clear();
                for (const auto& item : d.at("names").at(kinds[kind]).items()) {
                    const uint64_t id = number(item.value(), "name id");
                    if (id > 0xFFFE) throw std::runtime_error("name id out of range");
                    p.names[kind][item.key()] = static_cast<uint16_t>(id);
                }
            }
        }
        for (const json& a : d.value("aggregators", json::array())) {
            _hx_aggregator_info info{};
            info.reserved0 = optional(a, "raw0");
            info.guid = static_cast<uint32_t>(number(a.at("guid"), "guid"));
            info.size = static_cast<uint32_t>(optional(a, "size"));
            info.endpointId = static_cast<uint16_t>(number(a.at("endpoint"), "endpoint"));
            info.pciLocation = static_cast<uint16_t>(optional(a, "pci"));
            info.reserved1 = static_cast<uint16_t>(optional(a, "raw1"));
            p.aggregators.push_back(info);
        }
        for (const json& r : d.value("registers", json::array())) {
            SimRegister reg;
            reg.value = optional(r, "value");
            if (r.contains("per_second")) reg.perSecond = r.at("per_second").get<double>();
            for (const json& v : r.value("sequence", json::array())) reg.sequence.push_back(number(v, "sequence"));
            p.registers[registerKey(r)] = reg;
        }
        p.pacingUs = optional(d, "pacing_us", p.pacingUs);
        p.selfPaced = d.value("self_paced", true);
        p.tracepoints = events(d.value("tracepoint_events", json::array()));
        p.notifiers = events(d.value("notifier_events", json::array()));
        for (const json& c : d.value("topology_changes", json::array())) {
            p.topologyChanges.push_back({optional(c, "timestamp"), static_cast<uint32_t>(number(c.at("type"), "type")),
                                         static_cast<uint16_t>(optional(c, "cpu")),
                                         static_cast<uint16_t>(optional(c, "core")),
                                         static_cast<uint16_t>(optional(c, "package"))});
        }
        const json faults = d.value("faults", json::object());
        p.openErrno = static_cast<int>(optional(faults, "open_errno"));
        p.readErrno = static_cast<int>(optional(faults, "read_errno"));
        p.queueLimit = optional(faults, "queue_limit", p.queueLimit);
        const json requestErrno = faults.value("request_errno", json::object());
        for (const auto& item : requestErrno.items()) {
            size_t used = 0;
            const unsigned long long request = std::stoull(item.key(), &used, 0);
            if (used != item.key().size()) throw std::runtime_error("bad request number " + item.key());
            p.requestErrno[static_cast<uint32_t>(request)] = static_cast<int>(number(item.value(), "errno"));
        }
        return std::make_shared<SimulatedDriver>(std::move(p));
    } catch (const std::exception& e) {
        error = e.what();
        return nullptr;
    }
}

std::shared_ptr<SimulatedDriver> SimulatedDriver::fromProfileFile(const std::string& path, std::string& error) {
    if (path.empty()) return std::make_shared<SimulatedDriver>(SimProfile::defaults());
    std::ifstream in(path);
    if (!in) {
        error = "cannot open " + path;
        return nullptr;
    }
    std::stringstream text;
    text << in.rdbuf();
    return fromProfileText(text.str(), error);
}

}  // namespace hxsim

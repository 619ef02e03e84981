/*
 * Turns a JSON platform profile into a simulated driver. Parsing starts from the default profile
 * and overrides what the text supplies, checking each value's range under its full field path. The
 * CPU count is read first because later sections check their CPU numbers against it. Register
 * entries are reduced to string keys, which the driver uses for lookup. The first bad value
 * throws, and the public entry point turns that into an error text and a null result.
 */
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "profiles/profile_values.h"
#include "simdriver/simulated_driver.h"
#include "utils/input_file.h"
#include "utils/stand_in_file.h"

namespace hxsim {

namespace {

using nlohmann::json;
namespace pv = profile;

std::string at(const std::string& field, size_t index) { return field + "[" + std::to_string(index) + "]"; }

// Accepts either a dotted version or a packed number. Each dotted part must fit 16 bits, and the
// packed form is limited to 48 bits, the width of three such parts.
uint64_t versionOf(const json& value, const std::string& field) {
    const char* const form = "\"major.minor.patch\" (each 0-65535) or the packed version number";
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        unsigned major = 0, minor = 0, patch = 0;
        char tail = 0;
        // The extra %c detects trailing text: 5.1.2 gives three conversions and is accepted, while
        // 5.1.2b gives four and falls through to the packed-number reading.
        if (std::sscanf(text.c_str(), "%u.%u.%u%c", &major, &minor, &patch, &tail) == 3) {
            if (major > 0xFFFF || minor > 0xFFFF || patch > 0xFFFF) throw ProfileError(field, form);
            return wire::version(major, minor, patch);
        }
    }
    try {
        return pv::number(value, field, 0, 0xFFFFFFFFFFFFull);
    } catch (const ProfileError&) {
        // Rethrown so that the message describes both accepted forms instead of only the numeric
        // range.
        throw ProfileError(field, form);
    }
}

std::string hex(uint64_t v) {
    // The longest result is 0x, 16 digits and the terminator, 19 bytes in all. Lowercase digits
    // without leading zeros give each number one spelling, which matters because the text becomes
    // part of a lookup key.
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

// The register-model key of a profile entry; the simulated driver builds the same from descriptors.
std::string registerKey(const json& r, const std::string& field) {
    const std::string kind = pv::text(pv::member(r, "kind", field + ".kind"), field + ".kind");
    auto need = [&](const char* key) { return pv::number(pv::member(r, key, field + "." + key), field + "." + key); };
    auto opt = [&](const char* key) { return pv::optionalNumber(r, key, field + "." + key); };
    if (kind == "MSR") {
        std::string cpu = "*";
        // A missing CPU and the string "*" mean the same thing and give the same key. Anything
        // else must be a number below the CPU limit.
        if (r.contains("cpu") && !(r.at("cpu").is_string() && r.at("cpu") == "*")) {
            cpu = std::to_string(pv::number(r.at("cpu"), field + ".cpu", 0, pv::c_maxCpus - 1));
        }
        return "MSR:" + cpu + ":" + hex(need("address"));
    }
    if (kind == "PCI")
        return "PCI:" + std::to_string(opt("bus")) + "." + std::to_string(opt("device")) + "." +
               std::to_string(opt("function")) + "." + hex(opt("offset"));
    if (kind == "IPC") return "IPC:" + hex(opt("command")) + "." + hex(opt("subcommand")) + "." + hex(opt("address"));
    if (kind == "TELEM") {
        const std::string unit = r.contains("unit") ? pv::text(r.at("unit"), field + ".unit") : "PUNIT";
        if (unit != "PUNIT" && unit != "PMC") throw ProfileError(field + ".unit", "\"PMC\" or \"PUNIT\"");
        return "TELEM:" + unit + "." + hex(need("id"));
    }
    if (kind == "PMT")
        return "PMT:" + hex(need("guid")) + "." + std::to_string(opt("endpoint")) + "." + std::to_string(opt("sample"));
    if (kind == "MAILBOX") return "MAILBOX:" + hex(need("command"));
    // These three kinds share one layout, with the kind itself as the prefix, so equal addresses
    // in different spaces stay apart.
    if (kind == "MMIO" || kind == "CONFIGDB" || kind == "PCH-MAILBOX") return kind + ":" + hex(need("address"));
    throw ProfileError(field + ".kind", "one of MSR, PCI, MMIO, CONFIGDB, PCH-MAILBOX, IPC, TELEM, PMT, MAILBOX");
}

// Reads one list of timed events in profile order. The CPU count must be at least 1, otherwise the
// upper bound cpus - 1 would wrap to a huge unsigned value.
std::vector<SimEvent> events(const json& d, const char* key, int cpus) {
    std::vector<SimEvent> out;
    const std::string field = std::string("driver.") + key;
    const json list = pv::section(d, key, field, true);
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string f = at(field, i);
        out.push_back({pv::text(pv::member(list[i], "name", f + ".name"), f + ".name"),
                       pv::optionalNumber(list[i], "after_us", f + ".after_us"),
                       static_cast<int>(pv::optionalNumber(list[i], "cpu", f + ".cpu", 0, static_cast<uint64_t>(cpus) - 1))});
    }
    return out;
}

}  // namespace

std::shared_ptr<SimulatedDriver> SimulatedDriver::fromProfileText(const std::string& text, std::string& error) {
    try {
        SimProfile p = SimProfile::defaults();
        const json profile = pv::parse(text);
        if (!profile.is_object()) throw ProfileError("(profile)", "a JSON object");
        // Must come before the event and topology lists, which accept CPU numbers only up to
        // p.cpus - 1: with 4 CPUs, 0 to 3.
        if (profile.contains("cpuid")) {
            p.cpus = static_cast<int>(pv::number(pv::member(profile.at("cpuid"), "cpus", "cpuid.cpus"), "cpuid.cpus", 1,
                                                 pv::c_maxCpus));
        }
        const json d = pv::section(profile, "driver", "driver", false);
        if (d.contains("version")) p.version = versionOf(d.at("version"), "driver.version");
        p.present = pv::flag(d, "present", "driver.present", true);
        const json names = pv::section(d, "names", "driver.names", false);
        const char* kinds[] = {"tracepoints", "notifiers", "collectors"};
        for (int kind = 0; kind < 3; ++kind) {
            // A kind that is absent keeps its default names, while one that is present, even as an
            // empty object, replaces the whole table for that kind.
            if (!names.contains(kinds[kind])) continue;
            const std::string field = std::string("driver.names.") + kinds[kind];
            p.names[kind].clear();
            const json table = pv::section(names, kinds[kind], field, false);
            for (const auto& item : table.items()) {
                p.names[kind][item.key()] =
                    static_cast<uint16_t>(pv::number(item.value(), field + "." + item.key(), 0, 0xFFFE));
            }
        }
        const json aggregators = pv::section(d, "aggregators", "driver.aggregators", true);
        for (size_t i = 0; i < aggregators.size(); ++i) {
            const json& a = aggregators[i];
            const std::string f = at("driver.aggregators", i);
            _hx_aggregator_info info{};
            info.reserved0 = pv::optionalNumber(a, "raw0", f + ".raw0");
            info.guid = static_cast<uint32_t>(pv::number(pv::member(a, "guid", f + ".guid"), f + ".guid", 0, 0xFFFFFFFFu));
            info.size = static_cast<uint32_t>(pv::optionalNumber(a, "size", f + ".size", 0, 0xFFFFFFFFu));
            info.endpointId =
                static_cast<uint16_t>(pv::number(pv::member(a, "endpoint", f + ".endpoint"), f + ".endpoint", 0, 0xFFFF));
            info.pciLocation = static_cast<uint16_t>(pv::optionalNumber(a, "pci", f + ".pci", 0, 0xFFFF));
            info.reserved1 = static_cast<uint16_t>(pv::optionalNumber(a, "raw1", f + ".raw1", 0, 0xFFFF));
            p.aggregators.push_back(info);
        }
        const json registers = pv::section(d, "registers", "driver.registers", true);
        for (size_t i = 0; i < registers.size(); ++i) {
            const json& r = registers[i];
            const std::string f = at("driver.registers", i);
            SimRegister reg;
            reg.value = pv::optionalNumber(r, "value", f + ".value");
            if (r.contains("per_second")) reg.perSecond = pv::real(r.at("per_second"), f + ".per_second");
            const json sequence = pv::section(r, "sequence", f + ".sequence", true);
            for (size_t k = 0; k < sequence.size(); ++k) reg.sequence.push_back(pv::number(sequence[k], at(f + ".sequence", k)));
            // Assignment by key means that the last of several entries describing the same
            // register wins, with its value, rate and sequence taken together.
            p.registers[registerKey(r, f)] = reg;
        }
        p.pacingUs = pv::optionalNumber(d, "pacing_us", "driver.pacing_us", p.pacingUs);
        p.selfPaced = pv::flag(d, "self_paced", "driver.self_paced", true);
        p.tracepoints = events(d, "tracepoint_events", p.cpus);
        p.notifiers = events(d, "notifier_events", p.cpus);
        const json changes = pv::section(d, "topology_changes", "driver.topology_changes", true);
        for (size_t i = 0; i < changes.size(); ++i) {
            const json& c = changes[i];
            const std::string f = at("driver.topology_changes", i);
            // Kept optional because absent and 0 differ: without a value the change is reported
            // with its given timestamp, while 0 makes it due at the first advance after the start.
            std::optional<uint64_t> afterUs;
            if (c.contains("after_us")) afterUs = pv::number(c.at("after_us"), f + ".after_us");
            p.topologyChanges.push_back(
                {pv::optionalNumber(c, "timestamp", f + ".timestamp"), afterUs,
                 static_cast<uint32_t>(pv::number(pv::member(c, "type", f + ".type"), f + ".type", 1, 3)),
                 static_cast<uint16_t>(pv::optionalNumber(c, "cpu", f + ".cpu", 0, static_cast<uint64_t>(p.cpus) - 1)),
                 static_cast<uint16_t>(pv::optionalNumber(c, "core", f + ".core", 0, 0xFFFF)),
                 static_cast<uint16_t>(pv::optionalNumber(c, "package", f + ".package", 0, 0xFFFF))});
        }
        const json faults = pv::section(d, "faults", "driver.faults", false);
        // The upper limit of 4095 is the largest error number Linux can return from a system call;
        // the same limit applies to each error below.
        p.openErrno = static_cast<int>(pv::optionalNumber(faults, "open_errno", "driver.faults.open_errno", 0, 4095));
        p.readErrno = static_cast<int>(pv::optionalNumber(faults, "read_errno", "driver.faults.read_errno", 0, 4095));
        p.queueLimit = pv::optionalNumber(faults, "queue_limit", "driver.faults.queue_limit", p.queueLimit);
        const json requestErrno = pv::section(faults, "request_errno", "driver.faults.request_errno", false);
        for (const auto& item : requestErrno.items()) {
            const std::string f = "driver.faults.request_errno." + item.key();
            // JSON object keys are strings, so the key is wrapped in a JSON value to pass through
            // the same number parsing and range check as ordinary fields.
            const auto request = pv::number(json(item.key()), f + " (its key)", 0, 0xFFFFFFFFu);
            p.requestErrno[static_cast<uint32_t>(request)] = static_cast<int>(pv::number(item.value(), f, 0, 4095));
        }
        return std::make_shared<SimulatedDriver>(std::move(p));
    } catch (const std::exception& e) {
        // Covers JSON errors as well as range errors. The profile is local until the driver is
        // built, so a failure partway leaves nothing half configured; the error text is written
        // only on this path.
        error = e.what();
        return nullptr;
    }
}

// An empty path selects the default profile without touching the file system. A file that cannot
// be read, or that the helper refuses under its size limit, gives null and an error text.
std::shared_ptr<SimulatedDriver> SimulatedDriver::fromProfileFile(const std::string& path, std::string& error) {
    if (path.empty()) return std::make_shared<SimulatedDriver>(SimProfile::defaults());
    std::string text;
    std::string why;
    if (!pwr::readInputFile(path, text, &why, pwr::c_standInFileLimit)) {
        error = "cannot open " + why;
        return nullptr;
    }
    return fromProfileText(text, error);
}

}  // namespace hxsim

// Loads the simulated driver's profile and finds its session directory.
#include "sim_profile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "process_owned.h"
#include "utils/input_file.h"
#include "utils/stand_in_file.h"

namespace kapsim {
namespace {

// Builds the simulated machine's profile from built-in values overlaid with a JSON file, and
// answers lookups on it. The file is loaded on the first call of profile(), and later calls share
// that one constant object. Numeric fields pass through a converter that takes a JSON number or a
// string, so a value may also be written as "0x10". After the overlay, values that would break
// later divisions or buffer sizes are corrected. Injected statuses and delays are found by
// entry-point name, while the session directory depends on the environment alone.
uint64_t number(const nlohmann::json& v) {
    if (v.is_string()) return std::strtoull(v.get<std::string>().c_str(), nullptr, 0);
    return v.get<uint64_t>();
}

// Falls back in steps: with no path, an unreadable file or malformed JSON the built-in values are
// returned at once. They already satisfy the range checks at the end, so skipping those checks is
// harmless.
Profile load() {
    Profile p;
    const char* path = std::getenv("KAP_SIM_PROFILE");
    if (path == nullptr || *path == '\0') return p;
    // Read whole through the input-file helper: a folder, FIFO or device is refused
    // without blocking, a file past the stand-in bound before it is read, and a read
    // error is a line like a missing file.
    std::string text, why;
    if (!pwr::readInputFile(path, text, &why, pwr::c_standInFileLimit)) {
        std::fprintf(stderr, "[kapsim] profile %s; using the built-in machine\n", why.c_str());
        return p;
    }
    // The false argument turns parse exceptions off; a syntax error comes back as a discarded
    // value, which the next test catches.
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        std::fprintf(stderr, "[kapsim] profile %s is not readable JSON; using the built-in machine\n", path);
        return p;
    }
    // The fields are read in the order of this code, not of the file. When one has the wrong type,
    // those read before it stay set, the later ones keep their built-in values, and the range
    // checks below still run.
    try {
        if (j.contains("cpus")) p.cpus = static_cast<uint32_t>(number(j["cpus"]));
        if (j.contains("packages")) p.packages = static_cast<uint32_t>(number(j["packages"]));
        if (j.contains("signature")) p.signature = number(j["signature"]);
        if (j.contains("tsc_hz")) p.tsc_hz = number(j["tsc_hz"]);
        if (j.contains("samples_per_second")) p.samples_per_second = static_cast<uint32_t>(number(j["samples_per_second"]));
        if (j.contains("buffer_samples")) p.buffer_samples = static_cast<uint32_t>(number(j["buffer_samples"]));
        if (j.contains("driver_version")) p.driver_version = static_cast<uint32_t>(number(j["driver_version"]));
        if (j.contains("setup_bits")) p.setup_bits = number(j["setup_bits"]);
        if (j.contains("hyperv_version")) p.hyperv_version = static_cast<uint32_t>(number(j["hyperv_version"]));
        if (j.contains("gp_counters")) p.gp_counters = static_cast<uint32_t>(number(j["gp_counters"]));
        if (j.contains("fixed_counters")) p.fixed_counters = static_cast<uint32_t>(number(j["fixed_counters"]));
        if (j.contains("pmu_in_use")) p.pmu_in_use = number(j["pmu_in_use"]);
        if (j.contains("ipt_capabilities")) p.ipt_capabilities = number(j["ipt_capabilities"]);
        // A plain boolean that does not go through number(), so a string here is a type error and
        // ends the overlay.
        p.arch_lbr = j.value("arch_lbr", p.arch_lbr);
        if (j.contains("arch_pebs_groups")) p.arch_pebs_groups = number(j["arch_pebs_groups"]);
        if (j.contains("vms")) {
            for (const auto& v : j["vms"]) {
                VirtualMachine vm;
                // at() throws when the key is missing, and the guest is added only after its last
                // CPU pair, so a half-described guest never reaches the list.
                vm.os_id = static_cast<uint32_t>(number(v.at("os_id")));
                for (const auto& pair : v.at("cpus")) {
                    vm.cpus.emplace_back(static_cast<uint32_t>(number(pair.at(0))), static_cast<uint32_t>(number(pair.at(1))));
                }
                p.vms.push_back(std::move(vm));
            }
        }
        if (j.contains("refused_register")) {
            const auto& r = j["refused_register"];
            if (r.contains("type")) p.refused_register.type = static_cast<uint32_t>(number(r["type"]));
            if (r.contains("key1")) p.refused_register.key1 = number(r["key1"]);
            if (r.contains("key2")) p.refused_register.key2 = static_cast<uint32_t>(number(r["key2"]));
        }
        if (j.contains("remote_target")) {
            const auto& r = j["remote_target"];
            RemoteTarget& t = p.remote_target;
            t.present = true;
            t.address = r.value("address", "");
            // The address has to be read first, since it is the default for the name.
            t.host_name = r.value("host_name", t.address);
            t.port = r.value("port", "");
            if (r.contains("flags")) t.flags = static_cast<uint32_t>(number(r["flags"]));
            // Takes at most three elements. A shorter array leaves the rest at 0, and a longer one
            // is cut.
            for (size_t i = 0; r.contains("cpu_id") && i < 3 && i < r["cpu_id"].size(); ++i) {
                t.cpu_id[i] = static_cast<uint32_t>(number(r["cpu_id"][i]));
            }
            if (r.contains("reference_frequency")) t.reference_frequency = number(r["reference_frequency"]);
            t.os_text = r.value("os_text", "");
            for (const auto& o : r.value("os", nlohmann::json::array())) {
                RemoteOs os;
                if (o.contains("os_id")) os.os_id = static_cast<uint32_t>(number(o["os_id"]));
                if (o.contains("os_family")) os.os_family = static_cast<uint32_t>(number(o["os_family"]));
                os.sysname = o.value("sysname", os.sysname);
                os.release = o.value("release", "");
                os.version = o.value("version", "");
                t.os.push_back(std::move(os));
            }
            for (const auto& o : r.value("threads", nlohmann::json::array())) {
                RemoteThread thread;
                if (o.contains("pid")) thread.pid = static_cast<uint32_t>(number(o["pid"]));
                if (o.contains("tid")) thread.tid = static_cast<uint32_t>(number(o["tid"]));
                thread.name = o.value("name", "");
                t.threads.push_back(std::move(thread));
            }
        }
        if (j.contains("uncore")) {
            const auto& u = j["uncore"];
            // The key alone switches the device on: an empty object gives platform 158 with 8
            // units.
            p.uncore.present = true;
            if (u.contains("platform_id")) p.uncore.platform_id = static_cast<uint32_t>(number(u["platform_id"]));
            if (u.contains("units")) p.uncore.units = static_cast<uint32_t>(number(u["units"]));
            if (u.contains("library")) p.uncore.library = u["library"].get<std::string>();
        }
        p.cluster_mode = j.value("cluster_mode", "");
        p.memory_mode = j.value("memory_mode", "");
        if (j.contains("log_primary_slots")) p.log_primary_slots = static_cast<uint32_t>(number(j["log_primary_slots"]));
        if (j.contains("log_aux_slots")) p.log_aux_slots = static_cast<uint32_t>(number(j["log_aux_slots"]));
        if (j.contains("module_path")) p.module_path = j["module_path"].get<std::string>();
        if (j.contains("faults")) {
            for (auto it = j["faults"].begin(); it != j["faults"].end(); ++it) {
                // The names are stored as they come, without a check against known entry points.
                p.faults[it.key()] = static_cast<uint32_t>(number(it.value()));
            }
        }
        if (j.contains("delays")) {
            for (auto it = j["delays"].begin(); it != j["delays"].end(); ++it) {
                p.delays[it.key()] = static_cast<uint32_t>(number(it.value()));
            }
        }
    } catch (const nlohmann::json::exception& e) {
        std::fprintf(stderr, "[kapsim] profile %s: %s\n", path, e.what());
    }
    if (p.cpus == 0 || p.cpus > 256) p.cpus = 4;
    // Must follow the check on cpus, because the bound is the corrected count: 300 CPUs with 8
    // packages first become 4 CPUs, and then 1 package. A package count of zero would break the
    // division in buildSysConfig.
    if (p.packages == 0 || p.packages > p.cpus) p.packages = 1;
    if (p.tsc_hz == 0) p.tsc_hz = 2000000000;
    // Too many counters or units are cut to the limit, whereas the checks above replace a bad
    // value with a default.
    if (p.fixed_counters > 10) p.fixed_counters = 10;
    if (p.uncore.units > 90) p.uncore.units = 90;
    auto ringSize = [](uint32_t slots, uint32_t fallback, uint32_t most) {
        // A power of two shares no bit with the number below it: 128 & 127 is 0 and 128 is kept,
        // but 48 & 47 is 32, so 48 gives the fallback. Zero would pass that test and is refused
        // separately, as the log takes its slot modulo this count.
        return slots != 0 && slots <= most && (slots & (slots - 1)) == 0 ? slots : fallback;
    };
    p.log_primary_slots = ringSize(p.log_primary_slots, 64, 16384);
    p.log_aux_slots = ringSize(p.log_aux_slots, 32, 8192);
    return p;
}

}  // namespace

// The local static is initialised once even when several threads arrive together, so the file is
// not read again and later changes to it have no effect.
const Profile& profile() {
    static const process_end::LibraryStatic<Profile> s_profile{load()};
    return *s_profile;
}

uint32_t fault(const char* entry) {
    const auto& f = profile().faults;
    const auto it = f.find(entry);
    // An entry listed with status 0 looks the same as one not listed.
    return it == f.end() ? 0u : it->second;
}

// Blocks the calling thread, so a lock held by the caller stays held for the whole delay.
void delayAt(const char* entry) {
    const auto& d = profile().delays;
    const auto it = d.find(entry);
    if (it != d.end()) std::this_thread::sleep_for(std::chrono::milliseconds(it->second));
}

const std::string& sessionDir() {
    static const process_end::LibraryStatic<std::string> s_dir{[] {
        // An empty variable counts as unset. The default carries the user id, for example
        // /tmp/kapsim-1000, so users of one machine do not share a directory.
        const char* d = std::getenv("KAP_SIM_DIR");
        std::string dir = d != nullptr && *d != '\0' ? d : "/tmp/kapsim-" + std::to_string(::getuid());
        ::mkdir(dir.c_str(), 0700);
        return dir;
    }()};
    return *s_dir;
}

}  // namespace kapsim

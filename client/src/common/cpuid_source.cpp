/*
 * Answers CPUID queries either by running the real instruction on a chosen processor or from the
 * table of a simulated one. cpuidSource() prefers a source installed by the program, then the
 * profile named in HX_SIM_PROFILE, and falls back to the instruction. The choice is kept in one
 * Selection whose mutex guards every access. Callers receive a shared_ptr, so a source they
 * already hold outlives a later replacement.
 */
#include "utils/cpuid_source.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "base/log.h"
#include "collector_interface/process_owned.h"
#include "cpuid/cpuid_table.h"

namespace pwr {

namespace {

// On other architectures this returns false and leaves `out` as the caller passed it.
bool executeCpuid(uint32_t leaf, uint32_t subleaf, CpuidRegisters& out) {
#if defined(__x86_64__) || defined(__i386__)
    __cpuid_count(leaf, subleaf, out.eax, out.ebx, out.ecx, out.edx);
    return true;
#else
    (void)leaf;
    (void)subleaf;
    (void)out;
    return false;
#endif
}

class InstructionSource : public CpuidSource {
public:
    bool query(int cpu, uint32_t leaf, uint32_t subleaf, CpuidRegisters& out) const override {
        // No pinning here: the answer comes from whichever processor the thread is running on.
        if (cpu == c_currentCpu) {
            return executeCpuid(leaf, subleaf, out);
        }
        // cpu_set_t is a fixed bitmap of CPU_SETSIZE bits, so a number outside it has no bit to
        // set.
        if (cpu < 0 || cpu >= CPU_SETSIZE) {
            return false;
        }
        // CPUID describes the processor that executes it, so the calling thread is moved to `cpu`
        // for the query. Its old mask is read first, because it is needed to undo the move.
        const pthread_t self = pthread_self();
        cpu_set_t saved;
        if (pthread_getaffinity_np(self, sizeof(saved), &saved) != 0) {
            return false;
        }
        cpu_set_t only;
        CPU_ZERO(&only);
        CPU_SET(cpu, &only);
        // Fails for a processor that is offline or not allowed to this process. Returning here
        // keeps another processor's answer from being passed off as this one's.
        if (pthread_setaffinity_np(self, sizeof(only), &only) != 0) {
            return false;
        }
        const bool ok = executeCpuid(leaf, subleaf, out);
        // Without this the caller's thread would stay bound to `cpu` after the query.
        pthread_setaffinity_np(self, sizeof(saved), &saved);
        return ok;
    }

    int cpuCount() const override { return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)); }
};

// What stands in for a profile's table that cannot be used: the user asked for a
// simulated processor, so the instruction is never asked in its place.
class UnusableSource : public CpuidSource {
public:
    bool query(int, uint32_t, uint32_t, CpuidRegisters&) const override { return false; }
    // Zero processors, so a loop over the count asks nothing.
    int cpuCount() const override { return 0; }
};

struct Selection {
    std::mutex mutex;
    // Null while nothing is installed; otherwise it wins over the environment.
    std::shared_ptr<const CpuidSource> installed;
    // The path `profileSource` was made from, compared on each call to notice a changed variable.
    std::string profilePath;
    std::shared_ptr<const CpuidSource> profileSource;
};

// Installed and chosen while a collection's threads ask for it: a forked child's
// exit leaves the parent's as it is (collector_interface/process_owned.h).
Selection& selection() {
    static process_end::ProcessOwned<Selection> s_selection;
    return s_selection.get();
}

}  // namespace

std::shared_ptr<const CpuidSource> instructionCpuidSource() {
    // Every reader's copy counts in it.
    static const process_end::ProcessOwned<std::shared_ptr<const CpuidSource>> s_source(
        std::make_shared<InstructionSource>());
    return s_source.get();
}

// The lock is held while a profile loads, so threads arriving together share one load and one
// failure message.
std::shared_ptr<const CpuidSource> cpuidSource() {
    Selection& s = selection();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.installed) {
        return s.installed;
    }
    const char* profile = std::getenv("HX_SIM_PROFILE");
    // An empty variable counts as unset.
    if (profile == nullptr || profile[0] == '\0') {
        return instructionCpuidSource();
    }
    // Only the latest path is remembered: asking for A, then B, then A loads three times, while A
    // twice in a row loads once.
    if (s.profilePath != profile || !s.profileSource) {
        s.profilePath = profile;
        std::string error;
        s.profileSource = hxsim::CpuidTable::fromProfileFile(profile, error);
        if (!s.profileSource) {
            PW_LOG(PW_LOG_FATAL,
                   "FATAL: the simulated processor (HX_SIM_PROFILE) cannot use the platform profile %s: %s; the real "
                   "CPUID instruction is not used in its place\n",
                   profile, error.c_str());
            // Storing the refusing source also caches the failure, so the same path is neither
            // read nor reported again on the next call.
            s.profileSource = std::make_shared<UnusableSource>();
        }
    }
    return s.profileSource;
}

// A null `source` removes the installed one, and the environment decides again.
void installCpuidSource(std::shared_ptr<const CpuidSource> source) {
    Selection& s = selection();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.installed = std::move(source);
}

}  // namespace pwr

// How a process that hosts the telemetry library ends, in one place: who owns
// a collection, and in which order the exit-time steps run.
//
// Ownership. A collection belongs to the process that started it: its threads
// (the engine's collection and delivery threads, the simulated driver's
// pacer, the Level Zero collector's device threads), its control connection
// and its files exist for that process only. A child forked at any moment
// inherits copies of the objects without their threads; every exit-time step
// and every destructor that acts on a collection or the driver connection asks
// which process owns it first and, in another process, leaves it as it is (a
// handle freed there is parked, its module kept loaded, never destroyed; the
// kernel collector's driver connection and the simulated driver stay open;
// the session manager, which would free the handles, is not destroyed there).
// Every file the libraries write or read shares its offset with the child:
// each descriptor of one (outputs, staged outputs, spool, temporary and
// collector files, and the input files, whose read position an inherited stdio
// stream moves at the child's exit) is pointed at /dev/null in the child as it
// is forked, so nothing the child writes, flushes or syncs, also at its exit,
// reaches the parent's files (utils/output_file.h, utils/input_file.h).
// Temporary paths and staged outputs follow the same rule: a child removes,
// renames and publishes none of them (base/temp_paths). The libraries' statics
// that their threads change (registries, loggers, parsers, the session and its
// manager, the driver and CPUID selections, the kernel collector's connection)
// are the process's that made them (process_owned.h): a child's exit leaves
// its copies as they are, whatever a thread of its parent was doing to them
// at the fork; only constants are destroyed there.
//
// Order. Exit handlers and static destructors run in the reverse order of
// their registration, so what is registered at each qvlStart runs first:
//   1. the host's own handlers and the statics made after its last qvlStart
//      (none that an aggregation reads: what the engine and its plug-ins make
//      first while reading a result is made with its library or never
//      destroyed);
//   2. the library's process-end mark (registered once, at the first
//      successful qvlStart): from here no data callback of the host is
//      called, and one that another thread is in is waited for; what the
//      collectors still deliver is dropped (the host left without asking for
//      it; qvlStop and qvlDestroy called by the host still deliver). The
//      engine's stops registered at later starts run before it and drop the
//      engine's deliveries themselves, first;
//   3. the collectors' exit-time stops (the engine's registered at every start,
//      the Level Zero collector's at its first), in the owning process only:
//      the engine's first lets a qvlAggregateData running on another thread
//      finish (its outputs published whole) and refuses any later one; each
//      stops its running collection and drops what was not aggregated;
//   4. the library's session close (registered at the first qvlInitialize):
//      it waits, bounded, for a session call in progress, and later calls
//      answer QVL_NOT_INITIALIZED;
//   5. the statics of the libraries, made before the first start: the plug-in
//      tables, the driver selection, the temporary-path registry (which
//      removes the paths this process registered). The process-owned ones go
//      here as the plain statics they hold would, in the process that made
//      them only.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

namespace process_end {

// The process a collection belongs to: the one that made the object, or that
// last claimed it (the start of a collection).
class ProcessOwner {
 public:
  void Claim() { m_pid = getpid(); }
  bool IsThisProcess() const { return m_pid == getpid(); }

 private:
  pid_t m_pid = getpid();
};

// Keeps the module that holds `address` loaded until the process ends, so that
// an object of it left alive (parked) is never unmapped under a reference.
inline void KeepModuleLoaded(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) != 0 && info.dli_fname != nullptr) {
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  }
}

}  // namespace process_end

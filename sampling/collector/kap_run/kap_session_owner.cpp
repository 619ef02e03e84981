// The process a collection belongs to. A child forked while its parent's
// programmatic session (from KAPAPI_Initialize to KAPAPI_Cleanup) or a request
// of its command-line door is alive inherits the collector's state of that
// collection: its driver session, its files and temporary folder, and its locks
// as the parent's threads held them, but none of those threads. A call of the
// child's own would act on the parent's collection, or wait for ever on a lock
// no thread of the child will give back; it is refused before it takes any.
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "kap_run_internal.h"
#include "kap_status.h"

namespace kap {
namespace {

std::atomic<pid_t> s_owner{0};
std::atomic<int> s_claims{0};

}  // namespace

void claimSession() {
    if (s_claims.fetch_add(1) == 0) s_owner.store(::getpid());
}

void releaseSession() {
    if (s_claims.fetch_sub(1) == 1) s_owner.store(0);
}

unsigned int refuseInForkedChild() {
    const pid_t owner = s_owner.load();
    if (owner == 0 || owner == ::getpid()) return 0;
    // Not through the log: its lock may be one a parent's thread held at the fork.
    std::fprintf(stderr,
                 "A sampling collection cannot begin in a forked child while its parent's collection is in progress.\n");
    return kap::status::InvalidArgument;
}

}  // namespace kap

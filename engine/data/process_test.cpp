/*
 * Follows process and thread records through ProcessManager: described, looked up, ended, reused
 * and forgotten. The manager is one shared object for the whole test program, so the tests use
 * different ids or rely on the registry's teardown to empty it. A recording stream attached in
 * SetUp() shows when a handle reaches the registry, which lets the tests tell a waiting
 * description from a handle.
 */
#include "data/process.h"

#include "data/data_test_fixture.h"
#include "data/id_manager.h"
#include "data/recording_stream.h"

namespace pwr {
namespace {

class ProcessTest : public hxtest::DataFixture {
protected:
    void SetUp() override {
        DataFixture::SetUp();
        IdManager::instance().addStream(&m_stream);
        // Attaching the stream sends it the ids already registered. Dropping that message leaves
        // just what the test itself causes.
        m_stream.messages.clear();
    }
    // How often the registry announced `id`.
    int announcements(std::uint64_t id) const {
        int count = 0;
        for (const auto& message : m_stream.messages) {
            for (std::uint64_t announced : message) {
                count += announced == id ? 1 : 0;
            }
        }
        return count;
    }

    ProcessManager& m_manager = ProcessManager::instance();
    hxtest::RecordingStream m_stream;
};

TEST_F(ProcessTest, DescribedProcessBecomesAHandleOnFirstLookup) {
    EXPECT_EQ(m_manager.create(ProcessDescription(10, 100, 1, "/bin/a")), 0);
    // The first description is still waiting, so this one is ignored although the call returns 0;
    // the checks below find path "/bin/a" and start 100.
    EXPECT_EQ(m_manager.create(ProcessDescription(10, 200, 2, "/bin/b")), 0);
    // Nobody has asked for pid 10 yet, so there is no handle to announce.
    EXPECT_TRUE(m_stream.messages.empty());
    Process* process = Process::get(10);
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(process->getPath(), "/bin/a");
    EXPECT_EQ(process->getStartTime(), 100U);
    EXPECT_EQ(process->getParentPid(), 1);
    EXPECT_EQ(process->getHandleType(), HANDLE_PROCESS);
    EXPECT_EQ(Process::get(10), process);
    EXPECT_EQ(announcements(process->getId()), 1);

    EXPECT_EQ(m_manager.addProcessEndTime(10, 500), 0);
    EXPECT_EQ(process->getEndTime(), 500U);
    // One announcement came from the first lookup and one from the end time; the repeated lookup
    // added none.
    EXPECT_EQ(announcements(process->getId()), 2);
}

TEST_F(ProcessTest, UndescribedIdsAreUnknown) {
    const Process* process = m_manager.getProcess(7);
    EXPECT_EQ(process->getPath(), "unknown");
    EXPECT_EQ(process->getStartTime(), 0U);
    const Thread* thread = m_manager.getThread(8);
    EXPECT_EQ(thread->getName(), "unknown");
    // A thread without a description gets its own tid as pid.
    EXPECT_EQ(thread->getPid(), 8);
    EXPECT_EQ(thread->getTid(), 8);
    // 99 has neither a description nor a handle, so there is nothing to end and the call returns
    // 1.
    EXPECT_EQ(m_manager.addProcessEndTime(99, 1), 1);
    EXPECT_EQ(m_manager.addThreadEndTime(99, 1), 1);
}

// A record that ends before anybody asked for it is dropped: a later lookup
// finds an undescribed id.
TEST_F(ProcessTest, EndTimeBeforeFirstLookupDropsTheDescription) {
    EXPECT_EQ(m_manager.create(ProcessDescription(20, 100, 1, "/bin/short")), 0);
    EXPECT_EQ(m_manager.create(ThreadDescription(21, 110, 20, "short-worker")), 0);
    EXPECT_EQ(m_manager.addProcessEndTime(20, 150), 0);
    EXPECT_EQ(m_manager.addThreadEndTime(21, 140), 0);
    // Nothing is left to end a second time.
    EXPECT_EQ(m_manager.addProcessEndTime(20, 160), 1);
    EXPECT_EQ(m_manager.addThreadEndTime(21, 160), 1);
    // Dropping a waiting description doesn't involve the registry, so the stream hears nothing.
    EXPECT_TRUE(m_stream.messages.empty());
    const Process* process = Process::get(20);
    EXPECT_EQ(process->getPath(), "unknown");
    EXPECT_EQ(process->getStartTime(), 0U);
    EXPECT_EQ(process->getParentPid(), 0);
    // The end times sent earlier went with the description; the handle made by this lookup starts
    // without one.
    EXPECT_EQ(process->getEndTime(), 0U);
    const Thread* thread = Thread::get(21);
    EXPECT_EQ(thread->getName(), "unknown");
    EXPECT_EQ(thread->getStartTime(), 0U);
    EXPECT_EQ(thread->getPid(), 21);
    EXPECT_EQ(thread->getEndTime(), 0U);
}

TEST_F(ProcessTest, ReusedIdStartsANewRecord) {
    m_manager.create(ProcessDescription(30, 100, 1, "/bin/old"));
    const Process* old = Process::get(30);
    m_manager.addProcessEndTime(30, 200);
    // Ending a process doesn't remove it: the old handle answers for pid 30 until a new
    // description arrives.
    EXPECT_EQ(Process::get(30), old);

    m_manager.create(ProcessDescription(30, 300, 1, "/bin/new"));
    const Process* reused = Process::get(30);
    ASSERT_NE(reused, old);
    EXPECT_EQ(reused->getPath(), "/bin/new");
    EXPECT_EQ(reused->getEndTime(), 0U);
    // Reaches the handle that now stands for pid 30, so the old one keeps its 200. It can still be
    // read because the registry owns it until teardown.
    m_manager.addProcessEndTime(30, 400);
    EXPECT_EQ(reused->getEndTime(), 400U);
    EXPECT_EQ(old->getEndTime(), 200U);

    // A description dropped by its end time leaves the id to its next owner.
    m_manager.create(ThreadDescription(31, 100, 30, "first"));
    m_manager.addThreadEndTime(31, 150);
    m_manager.create(ThreadDescription(31, 160, 30, "second"));
    EXPECT_EQ(Thread::get(31)->getName(), "second");
}

TEST_F(ProcessTest, RegistryTeardownForgetsTheRecords) {
    m_manager.create(ProcessDescription(40, 1, 1, "/bin/x"));
    Process::get(40);
    // The manager must drop its pointers along with the registry; otherwise the next lookup would
    // return a freed handle instead of making an unknown one.
    UniqueId::destroy();
    EXPECT_EQ(Process::get(40)->getPath(), "unknown");
}

}  // namespace
}  // namespace pwr

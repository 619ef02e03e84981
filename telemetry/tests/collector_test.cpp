// Plug-in paths built from the executable's path, and reading a link target
// of any length.
#include "collector.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "fake_tree.h"

namespace {

using qv::core::CollectorPluginLoader;

// Building a path is pure text work, so the first test needs no files; the second reads real links
// in a scratch directory. Neither loads a plug-in.
TEST(CollectorPath, FromExecutablePath) {
    struct Row {
        const char* executable;
        const char* name;
        const char* path;
    };
    // Trailing slashes of the directory go unless nothing else is left: /a//b//qvmon gives /a//b,
    // while /qvmon keeps its slash and yields two. A bare name has an empty directory.
    for (const Row& row : {
             Row{"/opt/tool/bin/qvmon", "halvorix", "/opt/tool/bin/collectors/halvorix/libhalvorix.so"},
             Row{"/opt/tool/bin/qvmon", "zemetrics", "/opt/tool/bin/collectors/zemetrics/libzemetrics.so"},
             Row{"/qvmon", "orla", "//collectors/orla/liborla.so"},
             Row{"//qvmon", "orla", "///collectors/orla/liborla.so"},
             Row{"/a//b//qvmon", "orla", "/a//b/collectors/orla/liborla.so"},
             Row{"qvmon", "orla", "/collectors/orla/liborla.so"},
         }) {
        EXPECT_EQ(CollectorPluginLoader::CollectorPathFor(row.executable, row.name), row.path) << row.executable;
    }
}

TEST(CollectorPath, LinkTargetIsReadWhole) {
    const hxtest::FakeTree tree(hxtest::scratchDir());
    // The target has 3007 characters and need not exist, since a link only stores text.
    const std::string target = "/" + std::string(3000, 'd') + "/qvmon";
    tree.addSymlink("exe-link", target);  // replaces a link an earlier run left
    EXPECT_EQ(qv::core::ReadSymlink(tree.path("exe-link")), target);
    // A missing link gives empty text, not an exception.
    EXPECT_EQ(qv::core::ReadSymlink(tree.path("missing")), "");
}

}  // namespace

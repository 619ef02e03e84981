#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/test_loggers.h"
#include "fake_tree.h"
#include "forked_child.h"
#include "system/pci_db_parser.h"
#include "system/pci_enumeration.h"
#include "system/record_test_util.h"

namespace {

using namespace pwr;
using namespace std::string_literals;

// Two devices of vendor 0x1234, device 0xabcd and class 3, for the database to name.
std::deque<PCIDeviceV2> twoWidgets() {
    std::deque<PCIDeviceV2> devices(2);
    for (auto& d : devices) {
        d.setupMap(0, 0, 0);
        d.set("VENDOR-ID", "0x1234");
        d.set("DEVICE-ID", "0xabcd");
        d.set("CLASS-ID", "3");
    }
    return devices;
}

const char* const c_database =
    "# PCI ids of the test machine\n"
    "\n"
    "1234  Vendor, One Inc.\n"
    "\tabcd  Widget, Model A\n"
    "\t\t1234 0001  Subsystem of the widget\n"
    "\tabce  Widget B\n"
    "1235  Second Vendor\n"
    "#\tcommented device\n"
    "\t0001  Thing\n"
    "C 00  Unclassified device\n"
    "\t00  Non-VGA unclassified device\n"
    "C 03  Display controller\n"
    "\t00  VGA compatible controller\n"
    "\t\t00  VGA controller\n"
    "\t80  Display, other\n"
    "C 0c  Serial bus controller\n"
    "\t03  USB controller\n";

struct FakeFunction {
    std::string address, vendor, device, cls;
    bool driver;
};

// A fake sysfs PCI tree below the test path root, removed again afterwards.
class PciTree {
public:
    explicit PciTree(const std::vector<FakeFunction>& functions) {
        for (const auto& f : functions) {
            const std::string dir = "sys/bus/pci/devices/" + f.address + "/";
            m_tree.addFile(dir + "vendor", f.vendor + "\n");
            m_tree.addFile(dir + "device", f.device + "\n");
            m_tree.addFile(dir + "class", f.cls + "\n");
            if (f.driver) {
                m_tree.addDir(dir + "driver");
            }
        }
        m_tree.addFile("usr/share/misc/pci.ids", c_database);
        PCIEnumerationV2::getInstance().clear();
    }
    ~PciTree() {
        m_tree.remove("sys");
        m_tree.remove("usr");
        PCIEnumerationV2::getInstance().clear();
    }
    const hxtest::FakeTree& tree() const { return m_tree; }

private:
    hxtest::FakeTree m_tree;
};

const std::vector<FakeFunction> c_functions = {
    {"0000:3a:00.1", "0x1234", "0xabcd", "0x0c0330", true},
    {"0000:00:02.0", "0x1235", "0x0001", "0x030000", true},
    {"0000:00:03.0", "0x1234", "0xabce", "0x038000", false},
    {"0000:00:04.0", "0x1234", "0x9999", "0x0c0300", true},
};

std::vector<std::string> deviceNames() {
    std::vector<std::string> out;
    for (const auto& d : PCIEnumerationV2::getInstance().getDevices()) {
        out.push_back(d.getName());
    }
    return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(PCIEnumeration, ListsBoundFunctionsWithDatabaseNames) {
    PciTree tree(c_functions);
    auto& pci = PCIEnumerationV2::getInstance();
    EXPECT_EQ(pci.enumerate("/usr/share/hwdata/pci.ids,/usr/share/misc/pci.ids"), 0);
    const auto names = deviceNames();
    EXPECT_EQ(names.front(), "0:2.0 VGA compatible controller [30]: Second Vendor Thing [1235:1]");
    EXPECT_EQ(sorted(names), sorted({"0:2.0 VGA compatible controller [30]: Second Vendor Thing [1235:1]",
                                     "58:0.1 USB controller [123]: Vendor One Inc. Widget Model A [1234:abcd]",
                                     "0:4.0 USB controller [123]: Vendor One Inc. Device [1234:9999]"}));
    EXPECT_EQ(pci.enumerate(""), 0);
    EXPECT_EQ(deviceNames(), names);
}

// Without a database of the list nothing is enumerated, however many functions
// sysfs has; an empty list lists every bound function, without names, in address order.
TEST(PCIEnumeration, WithoutADatabaseOfTheListNothingIsEnumerated) {
    PciTree tree(c_functions);
    hxtest::ScopedEnvironment env(0);
    auto& pci = PCIEnumerationV2::getInstance();
    EXPECT_EQ(pci.enumerate("/usr/share/hwdata/pci.ids,/nowhere/pci.ids"), 1);
    EXPECT_TRUE(pci.getDevices().empty());
    EXPECT_EQ(pci.enumerate(""), 0);
    EXPECT_EQ(deviceNames(), (std::vector<std::string>{"0:2.0 [30]:  Device [1235:1]", "0:4.0 [123]:  Device [1234:9999]",
                                                       "58:0.1 [123]:  Device [1234:abcd]"}));
    // A filled list stays as it is; a list without a database still answers 1.
    EXPECT_EQ(pci.enumerate("/nowhere/pci.ids"), 1);
    EXPECT_EQ(pci.getDevices().size(), 3u);
}

// A sysfs path that cannot be used ends its pattern: the attribute files after it
// are not read, and the functions are still listed with what the other patterns gave.
TEST(PCIEnumeration, AnUnreadableAttributeEndsItsPattern) {
    PciTree tree(c_functions);
    tree.tree().addFile("sys/bus/pci/devices/0000:00:02.0/class", "");
    for (const int level : {1, 0}) {
        SCOPED_TRACE(level);
        PCIEnumerationV2::getInstance().clear();
        hxtest::ScopedEnvironment env(level);
        auto& pci = PCIEnumerationV2::getInstance();
        EXPECT_EQ(pci.enumerate(""), 0);
        ASSERT_EQ(pci.getDevices().size(), 3u);
        for (const auto& device : pci.getDevices()) {
            EXPECT_EQ(device.get("CLASS-ID"), "0");
            EXPECT_EQ(device.get("SUBCLASS-ID"), "0");
        }
        EXPECT_EQ(pci.getDevices()[2].get("VENDOR-ID"), "0x1234");
        EXPECT_EQ(pci.getDevices()[2].get("DEVICE-ID"), "0xabcd");
        EXPECT_EQ(env.error.all(), level == 1 ? "ERROR: Couldn't extract any data from path " + tree.tree().root() +
                                                    "/sys/bus/pci/devices/0000:00:02.0/class\n"
                                              : "");
        EXPECT_EQ(env.output.all(), "");
    }
}

TEST(PCIDevice, TextAndDisplayName) {
    PCIDeviceV2 d;
    d.setupMap(0, 0, 0);
    EXPECT_EQ(d.serialize(),
              "BUS=0;CLASS-ID=0;CLASS-NAME=;DEVICE=0;DEVICE-ID=0;DEVICE-NAME=;DRIVER-NAME=;FUNCTION=0;"
              "SUBCLASS-ID=0;SUBCLASS-NAME=;VENDOR-ID=0;VENDOR-NAME=");
    PCIDeviceV2 x;
    x.setupMap(0x3a, 0, 1);
    x.set("CLASS-ID", "12");
    x.set("SUBCLASS-ID", "3");
    x.set("SUBCLASS-NAME", "X");
    x.set("VENDOR-ID", "0x1234");
    x.set("DEVICE-ID", "0xabcd");
    EXPECT_EQ(x.getName(), "58:0.1 X [123]:  Device [1234:abcd]");
}

TEST(PCIEnumeration, BlobRoundTripsAndToleratesDamage) {
    PciTree tree(c_functions);
    auto& pci = PCIEnumerationV2::getInstance();
    pci.enumerate("/usr/share/misc/pci.ids");
    const auto before = pci.getDevices();
    const auto blob = hxtest::written([&](Serializer& s) { pci.serialize(s); });
    {
        Serializer in(blob);
        EXPECT_TRUE(pci.deserialize(in));
        ASSERT_EQ(pci.getDevices().size(), before.size());
        for (size_t i = 0; i < before.size(); ++i) {
            EXPECT_EQ(pci.getDevices()[i].values(), before[i].values());
        }
    }
    for (size_t n = 0; n < blob.size(); n += 7) {
        Serializer in(hxtest::prefix(blob, n));
        EXPECT_FALSE(pci.deserialize(in)) << n;
        EXPECT_LT(pci.getDevices().size(), before.size());
    }
    std::vector<char> hostile;
    hxtest::put(hostile, uint64_t{0xFFFFFFFFFFFFFFFF});
    hxtest::put(hostile, uint64_t{1} << 40);
    hostile.insert(hostile.end(), 16, 'x');
    Serializer in(hostile);
    EXPECT_FALSE(pci.deserialize(in));
    EXPECT_TRUE(pci.getDevices().empty());
}

TEST(PCIDevice, TextItemsAreSplitAtSemicolonsAndEquals) {
    std::vector<char> blob;
    const std::string text = "VENDOR-NAME=a=b;DEVICE-NAME=x;y;EXTRA=1;;BUS=7";
    hxtest::put(blob, uint64_t{text.size() + 2});
    blob.insert(blob.end(), text.begin(), text.end());
    blob.push_back('\0');
    blob.push_back('z');
    Serializer in(blob);
    PCIDeviceV2 d;
    d.setupMap(0, 0, 0);
    ASSERT_TRUE(d.deserialize(in));
    EXPECT_EQ(d.get("VENDOR-NAME"), "a");
    EXPECT_EQ(d.get("DEVICE-NAME"), "x");
    EXPECT_EQ(d.get("y"), "");
    EXPECT_EQ(d.get("EXTRA"), "1");
    EXPECT_EQ(d.get("BUS"), "7");
}

TEST(PCIDBParser, DatabaseShapes) {
    struct Case {
        std::string what, text;
        int result;
        size_t named;  // of the two devices, how many got the names before the reading ended
        std::string vendorName, deviceName, className, subclassName;
    };
    const std::vector<Case> cases = {
        {"class and subclass", c_database, 0, 2, "Vendor One Inc.", "Widget Model A", "Display controller",
         "VGA compatible controller"},
        {"vendor without a name", "1233\n1234  Vendor\n", 1, 0, "", "", "", ""},
        {"ends in the vendor section", "1234  V, W\n\tabcd  D\n", 0, 2, "V W", "D", "", ""},
        {"empty file", "", 0, 0, "", "", "", ""},
        {"class name keeps commas", "C 03  Display, controller\n\t00  VGA, compatible\n", 0, 2, "", "",
         "Display, controller", "VGA, compatible"},
        // The end of the file ends the reading: the second device is not reached.
        {"last class has no subclasses", "C 02  Network controller\n\t00  Ethernet\nC 03  Display controller\n", 0,
         1, "", "", "Display controller", ""},
        {"last vendor has no devices", "1233  Other\n\t0001  X\n1234  Vendor One\n", 0, 1, "Vendor One", "", "",
         ""},
        // A NUL byte costs only itself: its line neither loses its end nor takes the next one's.
        {"NUL bytes in lines", "1234  Vendor\0 One\n\tabcd  Widget\0\nC 03  Display\n\t00  VGA\0\n"s, 0, 2,
         "Vendor One", "Widget", "Display", "VGA"},
    };
    hxtest::ScopedEnvironment env(0);
    hxtest::FakeTree tree;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tree.addFile("db/pci.ids", c.text);
        std::deque<PCIDeviceV2> devices = twoWidgets();
        PCIDBParserV2 parser("/db/pci.ids");
        EXPECT_EQ(parser.parse(devices), c.result);
        size_t withNames = 0;
        for (const auto& d : devices) {
            const bool named = d.get("VENDOR-NAME") != "" || d.get("CLASS-NAME") != "";
            withNames += named ? 1 : 0;
            if (named || c.named == 0) {
                EXPECT_EQ(d.get("VENDOR-NAME"), c.vendorName);
                EXPECT_EQ(d.get("DEVICE-NAME"), c.deviceName);
                EXPECT_EQ(d.get("CLASS-NAME"), c.className);
                EXPECT_EQ(d.get("SUBCLASS-NAME"), c.subclassName);
            } else {
                EXPECT_EQ(d.get("DEVICE-NAME") + d.get("SUBCLASS-NAME"), "");
            }
        }
        EXPECT_EQ(withNames, c.named);
    }
    tree.remove("db");
}

// The file ending during the vendor pass ends the reading: the devices after the
// one being searched get no names, and the class pass does not run, so the list
// stays in vendor order.
TEST(PCIDBParser, EndOfFileInTheVendorPassEndsTheReading) {
    hxtest::ScopedEnvironment env(0);
    hxtest::FakeTree tree;
    tree.addFile("db/pci.ids", "1234  Vendor One\n");
    std::deque<PCIDeviceV2> devices(2);
    const char* const ids[][3] = {{"0x1235", "0x0001", "1"}, {"0x1234", "0xabcd", "3"}};
    for (size_t i = 0; i < 2; ++i) {
        devices[i].setupMap(0, 0, static_cast<unsigned short>(i));
        devices[i].set("VENDOR-ID", ids[i][0]);
        devices[i].set("DEVICE-ID", ids[i][1]);
        devices[i].set("CLASS-ID", ids[i][2]);
    }
    PCIDBParserV2 parser("/db/pci.ids");
    EXPECT_EQ(parser.parse(devices), 0);
    EXPECT_EQ(devices[0].get("VENDOR-ID"), "0x1234");
    EXPECT_EQ(devices[0].get("VENDOR-NAME"), "Vendor One");
    EXPECT_EQ(devices[1].get("VENDOR-ID"), "0x1235");
    EXPECT_EQ(devices[1].get("VENDOR-NAME"), "");
    tree.remove("db");
}

// What a reading of the database at `path` (below the test path root) gives two
// devices, told from a child so that a reading that never ends is killed: the
// parse result and the names attached, or "did not end".
std::string parseInChild(const std::string& path) {
    int told[2];
    if (pipe(told) != 0) return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
        close(told[0]);
        std::deque<PCIDeviceV2> devices = twoWidgets();
        PCIDBParserV2 parser(path.c_str());
        std::string text = std::to_string(parser.parse(devices));
        for (const auto& d : devices) {
            text += ";" + d.get("VENDOR-NAME") + d.get("DEVICE-NAME") + d.get("CLASS-NAME") + d.get("SUBCLASS-NAME");
        }
        const bool written = write(told[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        _exit(written ? 0 : 1);
    }
    close(told[1]);
    if (child < 0) {
        close(told[0]);
        return "no child";
    }
    const hxtest::ChildEnd end =
        hxtest::awaitChild(child, std::chrono::steady_clock::now(), std::chrono::seconds(60), std::chrono::seconds(60));
    std::string text;
    char piece[256];
    for (ssize_t n; (n = read(told[0], piece, sizeof(piece))) > 0;) text.append(piece, static_cast<size_t>(n));
    close(told[0]);
    return end.exited ? text : "did not end";
}

// The database is opened as any kind of file is, and its reading always ends: a
// device is read no further than the size it has (none for these), so one that
// never ends, or gives bytes that are no database, is an empty database as
// /dev/null is; a FIFO is read to the end its writer gives it, and without a
// writer as empty; a folder fails at its first read.
TEST(PCIDBParser, AnyKindOfFileEndsTheReading) {
    struct Case {
        const char* what;
        const char* device;   // the database is a link to it; null: a FIFO, or without one a folder
        bool fifo;
        const char* written;  // what the FIFO's writer gave it before it closed; null: it has none
        std::string told;
    };
    const Case cases[] = {
        {"null device", "/dev/null", false, nullptr, "0;;"},
        {"endless device", "/dev/zero", false, nullptr, "0;;"},
        {"endless device of random bytes", "/dev/urandom", false, nullptr, "0;;"},
        {"FIFO without a writer", nullptr, true, nullptr, "0;;"},
        {"FIFO whose writer gave a database", nullptr, true, "1234  Vendor\n\tabcd  Widget\n",
         "0;VendorWidget;VendorWidget"},
        {"folder", nullptr, false, nullptr, "1;;"},
    };
    hxtest::ScopedEnvironment env(0);
    hxtest::FakeTree tree;
    const std::string path = tree.path("db/pci.ids");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tree.remove("db");
        int held = -1;  // a reader of the FIFO here keeps what its writer gave until the child reads it
        if (c.device != nullptr) {
            tree.addSymlink("db/pci.ids", c.device);
        } else if (c.fifo) {
            tree.addDir("db");
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
            if (c.written != nullptr) {
                held = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                const int writer = open(path.c_str(), O_WRONLY | O_CLOEXEC);
                ASSERT_GE(writer, 0);
                const std::string text = c.written;
                EXPECT_EQ(write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
                close(writer);
            }
        } else {
            tree.addDir("db/pci.ids");
        }
        EXPECT_EQ(parseInChild("/db/pci.ids"), c.told);
        if (held >= 0) close(held);
    }
    tree.remove("db");
}

// The database is opened as every input file is: a path that does not open is
// warned about by the open itself (level 2); the reader adds nothing of its own
// until it is asked to read (level 1).
TEST(PCIDBParser, MissingFileIsAnError) {
    const std::string path = hxtest::sysroot() + "/no/such/pci.ids";
    const std::string warning = "WARNING: Failed to open file: " + path + ", errnum: 2, error: No such file or directory\n";
    for (const int level : {2, 1}) {
        SCOPED_TRACE(level);
        hxtest::ScopedEnvironment env(level);
        std::deque<PCIDeviceV2> devices;
        PCIDBParserV2 parser("/no/such/pci.ids");
        EXPECT_EQ(env.output.all(), level == 2 ? warning + warning : "");
        EXPECT_EQ(env.error.all(), "");
        EXPECT_EQ(parser.parse(devices), 1);
        EXPECT_EQ(env.error.all(), "ERROR: CANNOT retrieve device info without an open connection to a PCI hardware "
                                   "ID database!\n");
    }
}

// The first path of the list that opens is the database; each one before it is
// warned about by its open.
TEST(PCIDBParser, FirstDatabaseOfTheListThatOpens) {
    hxtest::FakeTree tree;
    tree.addFile("db/pci.ids", c_database);
    const std::string missing = hxtest::sysroot() + "/nowhere/pci.ids";
    const std::string warning =
        "WARNING: Failed to open file: " + missing + ", errnum: 2, error: No such file or directory\n";
    hxtest::ScopedEnvironment env;
    std::string found = "unchanged";
    EXPECT_FALSE(PCIDBParserV2::doesPCIDBExist("/nowhere/pci.ids", found));
    EXPECT_EQ(found, "unchanged");
    EXPECT_TRUE(PCIDBParserV2::doesPCIDBExist("/nowhere/pci.ids,,/db/pci.ids,/nowhere/pci.ids", found));
    EXPECT_EQ(found, "/db/pci.ids");
    EXPECT_EQ(env.output.all(), warning + warning + warning + warning);
    EXPECT_EQ(env.error.all(), "");
    tree.remove("db");
}

}  // namespace

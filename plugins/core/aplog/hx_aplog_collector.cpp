/*
 * Turns the lines a log gained between start and stop into records of a temp section. configure
 * files the messages under their triggers and opens the section; start, poll and stop only note
 * stamps and clock values; finalizeCollection does the reading and writing and hands the section
 * over. Stamps such as 01-02 03:04:05.500 are compared as plain strings, which follows time
 * because their fixed-width fields run from month to millisecond. A new configure clears the
 * stamps and lists, so it must not come between a collection and its finalisation.
 */
#include "aplog/hx_aplog_collector.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <sstream>
#include <vector>

#include "aplog/aplog_lines.h"
#include "aplog/aplog_operation.h"
#include "base/clock_source.h"
#include "base/log.h"
#include "collectors/collector_section.h"
#include "driver/driver_record.h"
#include "hx_configfile_parser/msg_triggers.h"
#include "operations/input_msg.h"
#include "plugins/collection_data.h"
#include "plugins/plugin_capability.h"
#include "resultfile/collection_descriptor.h"
#include "utils/input_file.h"
#include "utils/path_root.h"

namespace {

const char* const c_logPath = "/logs/aplog";
const char* const c_logDirectory = "/logs/";
const char* const c_altLogPath = "/data/logs/aplog";
const char* const c_altLogDirectory = "/data/logs/";
// The largest length that fits the 16-bit payloadLength of a record header.
constexpr size_t c_maxPayload = 0xFFFF;

// Probes by opening and closing. On false nothing runs after the failed open, so callers can still
// report its errno.
bool isReadable(const std::string& path) {
    const int descriptor = pwr::openInputFile(path);
    if (descriptor < 0) return false;
    close(descriptor);
    return true;
}

// The lines of a log file. The open never waits and takes a regular file only (a
// device or socket in its place is refused); a folder behind a link opens, as a
// plain open does, and holds no lines. A read error ends the file after its last
// whole line. False with errno set when the file cannot be opened.
bool openLog(const std::string& path, std::istringstream& in) {
    const int descriptor = pwr::openInputFile(path);
    if (descriptor < 0) {
        if (errno != EISDIR) return false;
        in.str(std::string());
        return true;
    }
    std::string text;
    std::vector<char> piece(65536);
    for (;;) {
        const ssize_t n = read(descriptor, piece.data(), piece.size());
        // A signal that interrupts the read before any data arrives is no error, so the same read
        // is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Drops the unfinished last line: "a\nb" becomes "a\n". With no newline at all, rfind
            // gives npos, npos + 1 wraps to 0, and the whole text goes.
            text.erase(text.rfind('\n') + 1);
            break;
        }
        if (n == 0) break;
        text.append(piece.data(), static_cast<size_t>(n));
    }
    close(descriptor);
    // str() replaces the text but leaves the stream's state flags alone, so callers pass a fresh
    // stream for each file.
    in.str(text);
    return true;
}

// The first line of the file that is not blank, trimmed; empty when none.
std::string firstLine(std::istringstream& in) {
    std::string line;
    while (std::getline(in, line)) {
        line = pwr::trimAplogLine(line);
        if (!line.empty()) return line;
    }
    return std::string();
}

}  // namespace

// The map runs in ascending TSC order, so the first match is the earliest poll that could have
// seen the line. With polls 100 -> 10.000 and 200 -> 20.000 (seconds), a line at 15.000 gets 200
// and one at 25.000 gets stopTSC. Messages without observations get stopTSC for every line.
uint64_t HXAplogCollector::Elem::tscFor(const std::string& stamp, uint64_t stopTSC) const {
    for (const auto& observation : observations) {
        if (observation.second >= stamp) return observation.first;
    }
    return stopTSC;
}

HXAplogCollector::HXAplogCollector()
    : CollectorPlugin(c_uuid), m_logPath(pwr::sysPath(c_logPath)), m_logDirectory(pwr::sysPath(c_logDirectory)) {
    addCapability(new pwr::PluginCapability("APLOG", "Allow Halvorix to perform Aplog reads", true));
    addOperation(new pwr::APLOGOperation());
}

HXAplogCollector::~HXAplogCollector() = default;

int HXAplogCollector::configure(const std::vector<pwr::InputMsg*>& messages, const pwr::SystemMetadata&,
                                std::vector<pwr::Metadata*>&, const std::string& tempPrefix, const std::string&, bool,
                                const std::vector<pwr::HXClockSource*>&, const std::map<int, std::string>&,
                                unsigned) {
    m_section.discard();
    for (auto& list : m_elems) list.clear();
    m_startStamp.clear();
    m_stopStamp.clear();
    m_logAvailable = false;
    m_warnedLongLine = false;
    // An earlier configure may have switched to the fallback directory, so the search starts again
    // from the primary one.
    m_logPath = pwr::sysPath(c_logPath);
    m_logDirectory = pwr::sysPath(c_logDirectory);

    bool filed = false;
    for (const pwr::InputMsg* message : messages) {
        // A null entry ends the list: messages after it are not filed.
        if (message == nullptr) break;
        Elem elem;
        elem.pluginId = static_cast<uint8_t>(message->getPluginId());
        elem.metricId = static_cast<uint8_t>(message->getMetricId());
        elem.msgId = static_cast<uint8_t>(message->getMsgId());
        const uint8_t mask = pwr::getTriggerMask(message->getActiveTrigger().triggerNames);
        for (int trigger = 0; trigger < c_triggers; ++trigger) {
            // Bit n of the mask selects list n, so mask 2 files the message under list 1, the poll
            // list. A message with several triggers gets a copy in each list, and a line is then
            // recorded once per copy.
            if ((mask & (1u << trigger)) == 0) continue;
            m_elems[static_cast<size_t>(trigger)].push_back(elem);
            filed = true;
        }
    }
    // Returns before a temp file exists; finalizeCollection sees the closed section and skips the
    // log.
    if (!filed) return 0;

    if (!pwr::createCollectorSection(m_section, tempPrefix, c_tempName,
                                     "ERROR: Cannot create output files because the file system is not writable. \n")) {
        return -1;
    }
    m_byteCount = 0;

    if (!isReadable(m_logPath)) {
        // Path and directory switch together, because parseAplog joins the names it lists to the
        // directory.
        m_logPath = pwr::sysPath(c_altLogPath);
        m_logDirectory = pwr::sysPath(c_altLogDirectory);
        if (!isReadable(m_logPath)) {
            PW_LOG(pwr::PW_LOG_WARNING, "WARNING: Error in opening Aplog file %s \n", m_logPath.c_str());
            m_section.discard();
            return -1;
        }
    }
    m_logAvailable = true;
    return 1;
}

int HXAplogCollector::updateLatestTimestamp(std::string& stamp) const {
    if (!isReadable(m_logPath)) {
        PW_LOG(pwr::PW_LOG_WARNING, "WARNING: Error in opening Aplog file %s \n", m_logPath.c_str());
        return 1;
    }
    if (pwr::findNewestAplogStamp(m_logPath, stamp) != 0) {
        PW_LOG(pwr::PW_LOG_WARNING, "WARNING: Error : could not retrieve a valid timestamp from the aplog file.\n");
        return 1;
    }
    return 0;
}

// The span opens before the stamp is read, and stopCollection closes it after reading its own, so
// both readings lie inside the span. A failed reading does not stop the collection: if the log
// cannot be opened, the start stamp stays empty as configure left it and sorts before every line.
int HXAplogCollector::startCollection() {
    m_span.stampStart();
    updateLatestTimestamp(m_startStamp);
    return 0;
}

int HXAplogCollector::pollCollection() {
    std::string stamp;
    if (updateLatestTimestamp(stamp) != 0) return 1;
    // Taken after the stamp was read, so the time given to a line is not earlier than the reading
    // that saw it. One value serves every message of this poll.
    const uint64_t tsc = pwr::getHXATimestamp();
    for (Elem& elem : m_elems[c_poll]) elem.updateTimestamp(tsc, stamp);
    return 0;
}

int HXAplogCollector::stopCollection() {
    if (!m_logAvailable) return 0;
    updateLatestTimestamp(m_stopStamp);
    m_span.stampStop();
    return 0;
}

// Writes one line as one record for one message. A line of 70000 bytes is cut to 65535, with a
// warning for the first such line after each configure.
int HXAplogCollector::writeLine_i(const Elem& elem, const std::string& line, const std::string& stamp) {
    size_t length = line.size();
    if (length > c_maxPayload) {
        if (!m_warnedLongLine) {
            PW_LOG(pwr::PW_LOG_WARNING, "WARNING: Aplog line of %zu bytes cut to %zu bytes\n", length, c_maxPayload);
            m_warnedLongLine = true;
        }
        length = c_maxPayload;
    }
    hx_driver_msg header{};
    header.tsc = elem.tscFor(stamp, m_span.stopTSC);
    header.pluginId = elem.pluginId;
    header.metricId = elem.metricId;
    header.msgId = elem.msgId;
    header.payloadLength = static_cast<uint16_t>(length);
    if (!pwr::writeSectionRecord(m_section.stream(), header, reinterpret_cast<const uint8_t*>(line.data()))) {
        // The partial record is taken back so the section stays aligned.
        if (!m_section.takeBack(m_byteCount)) {
            PW_LOG(pwr::PW_LOG_WARNING, "WARNING: couldn't take back a partial Aplog record\n");
        }
        return 1;
    }
    // Grows only after a complete record, so it marks the end of the last good one, where takeBack
    // cuts when the next write fails.
    m_byteCount += pwr::c_recordHeaderSize + length;
    return 0;
}

void HXAplogCollector::openError_i(const std::string& path) {
    // Saved first, because the logging calls below may change errno.
    const int errnum = errno;
    PW_LOGS(pwr::PW_LOG_ERROR) << "file open error for " << path << ":\t" << std::strerror(errnum) << std::endl;
}

// Writes the window's lines of one log file; 0, 1 when the file cannot be opened,
// or -1 when a record could not be written.
int HXAplogCollector::writeWindow_i(const std::string& path) {
    std::istringstream in;
    if (!openLog(path, in)) {
        openError_i(path);
        return 1;
    }
    std::string raw;
    std::string stamp;
    while (std::getline(in, raw)) {
        // Trimmed before parsing, so indented lines still show their stamp. Lines without one,
        // such as continuations, are left out.
        const std::string line = pwr::trimAplogLine(raw);
        if (!pwr::parseAplogStamp(line, stamp)) continue;
        if (stamp < m_startStamp || stamp > m_stopStamp) continue;
        for (const auto& list : m_elems) {
            // List by list, so the records of one line follow trigger order, then the order in
            // which messages were filed.
            for (const Elem& elem : list) {
                if (writeLine_i(elem, line, stamp) != 0) return -1;
            }
        }
    }
    return 0;
}

int HXAplogCollector::parseAplog() {
    if (!isReadable(m_logPath)) {
        const int errnum = errno;
        PW_LOG(pwr::PW_LOG_WARNING, "WARNING: Error in opening Aplog file %s:\t%s \n", m_logPath.c_str(),
               std::strerror(errnum));
        return 1;
    }
    std::map<unsigned long, std::string> files;
    if (!pwr::listAplogFiles(m_logDirectory, files)) {
        const int errnum = errno;
        PW_LOG(pwr::PW_LOG_WARNING, "WARNING: Error in opening Aplog directory %s:\t%s \n", m_logDirectory.c_str(),
               std::strerror(errnum));
        return 1;
    }

    // The newest file whose first line is not later than the start stamp holds
    // the window's first line; without one every file is read. A file that cannot
    // be opened fails the walk, which goes on with the others; a record that cannot
    // be written ends it.
    int result = 0;
    // Defaults to the highest number, the oldest copy, for when no file begins early enough.
    auto first = std::prev(files.end());
    for (auto it = files.begin(); it != files.end(); ++it) {
        const std::string path = m_logDirectory + it->second;
        std::istringstream in;
        if (!openLog(path, in)) {
            openError_i(path);
            result = 1;
            continue;
        }
        std::string stamp;
        // A file whose first line has no stamp cannot prove that it reaches back far enough, so
        // the search goes on to an older one.
        if (pwr::parseAplogStamp(firstLine(in), stamp) && !(m_startStamp < stamp)) {
            first = it;
            break;
        }
    }
    // A reverse iterator refers to the element before its base, so std::next(first) makes the walk
    // begin at first itself. Files that failed to open in the search are tried again here; even if
    // that succeeds, result stays 1.
    for (auto it = std::make_reverse_iterator(std::next(first)); it != files.rend(); ++it) {
        const int written = writeWindow_i(m_logDirectory + it->second);
        if (written < 0) return 1;
        if (written != 0) result = 1;
    }
    return result;
}

// Resets the data first, so a failed finalisation returns it without a file path. The lists are
// cleared only after parseAplog, which needs them for every line. With no open section both steps
// are skipped and the call succeeds.
int HXAplogCollector::finalizeCollection(CollectionData& data) {
    data.reset();
    if (m_section.isOpen() && parseAplog() != 0) return 1;
    for (auto& list : m_elems) list.clear();
    // The byte count, headers included, must match what was written, since the section is finished
    // with it.
    if (m_section.isOpen() && !pwr::finishCollectorSection(m_section, m_byteCount, "user")) return 1;
    // The engine owns the finished temp file from here on.
    m_span.fill(data, m_section.release());
    return 0;
}

// Leaves the results untouched and reports success; lines are recorded only through
// finalizeCollection.
int HXAplogCollector::doImmediateRead(const pwr::InputMsg*, Results&) { return 0; }

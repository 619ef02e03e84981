#include "file_config_source.h"

#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "config_builder.h"
#include "utils/input_file.h"

namespace qvmon {

namespace {

// The library takes at most 1 MiB of configuration; the bound lies far above,
// for a document whose layout -s rewrites compactly. A source that goes on past
// it (a pipe whose writer never stops, `--config <(yes)`, /dev/zero) would
// otherwise be read until memory ran out.
constexpr std::size_t kConfigReadLimit = std::size_t{64} << 20;

struct ConfigText {
    std::string text;
    bool whole = true;  // false: the read stopped past kConfigReadLimit
};

// The document at `path`, or no value after the "Error: Cannot open config" line
// when it cannot be opened, whatever the reason. Whatever opens is read: a regular
// file or a device, as it gives; a folder reads as nothing. The open never waits on
// a file qvmon finds by itself; one the user names may also be a pipe or FIFO, whose
// open waits for a writer as a command-line tool's does. The file is read whole, up
// to the bound; a read error ends the text where it happened, unreported.
std::optional<ConfigText> ReadConfigFile(const std::string& path, bool named) {
    pwr::InputKinds kinds;
    kinds.pipes = named;
    kinds.devices = true;
    const int fd = pwr::openInputOfKinds(path, kinds);
    if (fd < 0 && errno == EISDIR) {
        return ConfigText{};
    }
    if (fd < 0) {
        std::cerr << "Error: Cannot open config: " << path << "\n";
        return std::nullopt;
    }
    ConfigText read_text;
    char buffer[65536];
    for (;;) {
        if (read_text.text.size() > kConfigReadLimit) {
            read_text.whole = false;
            break;
        }
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        read_text.text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return read_text;
}

}  // namespace

// A document cut at the bound goes to the library as read, which refuses it as
// too long (or as empty, where a NUL byte ends the text it sees, as /dev/zero's
// do): the -s rewrite could make a cut document parse where the whole would not.
std::optional<std::string> FileConfigSource::Load(const QvmonConfig& config, const std::string& executable_dir) {
    const std::string path = BuildConfigFilePath(executable_dir, config);
    std::optional<ConfigText> read_text = ReadConfigFile(path, !config.config_path.empty());
    if (!read_text.has_value()) {
        return std::nullopt;
    }
    if (!read_text->whole) {
        return std::move(read_text->text);
    }
    return OverrideSamplingInterval(read_text->text, config.sampling_interval_ms);
}

}  // namespace qvmon

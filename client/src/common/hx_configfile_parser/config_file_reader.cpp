// Line loop and line splitting of the engine's configuration files.
#include "hx_configfile_parser/config_file_reader.h"

#include <cerrno>
#include <cstdio>
#include <sstream>

#include "base/log.h"
#include "utils/input_file.h"

namespace pwr {

namespace {
const char* const c_whitespace = " \n\r\t";
}

void logConfigLine(int level, const std::string& text) {
    if (level > PW_LOG_FATAL && !logEnabled(level)) {
        return;
    }
    LogLine line(logTarget(level), level);
    line.stream() << level << logLevelWord(level) << ": " << text << std::endl;
}

int ConfigFileReader::parse(const std::string& path) {
    std::string text;
    std::string why;
    if (!readInputFile(path, text, &why)) {
        const bool missing = errno == ENOENT;
        std::fprintf(stderr, "Error opening config file %s\n", path.c_str());
        if (!missing) {
            std::fprintf(stderr, "Error: %s\n", why.c_str());
        }
        return -1;
    }
    std::istringstream stream(text);
    int result = 0;
    try {
        result = parse_i(stream);
    } catch (const std::string& text) {
        logConfigLine(PW_LOG_ERROR, "EXCEPTION CAUGHT: " + text);
        return -1;
    }
    if (result != 0) {
        std::fprintf(stderr, "ERROR parsing config file %s\n", path.c_str());
        return -1;
    }
    return 0;
}

void ConfigFileReader::strip_comment_i(std::string& line) {
    const auto hash = line.find('#');
    if (hash != std::string::npos) {
        line.erase(hash);
    }
}

void ConfigFileReader::strip_whitespace_i(std::string& line) {
    const auto first = line.find_first_not_of(c_whitespace);
    if (first == std::string::npos) {
        line.clear();
        return;
    }
    line = line.substr(first, line.find_last_not_of(c_whitespace) - first + 1);
}

int ConfigFileReader::parse_i(std::istream& stream) {
    std::string line;
    std::vector<std::string> tokens;
    while (std::getline(stream, line)) {
        strip_comment_i(line);
        strip_whitespace_i(line);
        if (line.empty()) {
            continue;
        }
        tokens.clear();
        std::size_t currToken = 0;
        std::string rest = line;
        if (parse_line_i(c_stateStart, tokens, rest) != 0) {
            throw std::string("ERROR parsing line ") + line;
        }
        if (lineRule(tokens, currToken) != 0) {
            logConfigLine(PW_LOG_ERROR, "ERROR parsing line " + line);
            return -1;
        }
    }
    return 0;
}

int ConfigFileReader::parse_line_i(int state, std::vector<std::string>& tokens, std::string& rest) {
    std::string token;
    switch (state) {
        case c_stateStart:
            if (rest.find('=') == std::string::npos) {
                return -1;
            }
            tokens.clear();
            return parse_line_i(c_stateToken1, tokens, rest);
        case c_stateToken1:
        case c_stateToken2:
        case c_stateToken3:
        case c_stateToken4:
            if (tokenize_i(token, rest, '_') != 0) {
                return -1;
            }
            tokens.push_back(token);
            return parse_line_i(state + 1, tokens, rest);
        case c_stateToken5:
            if (tokenize_i(token, rest, '=') != 0) {
                return -1;
            }
            tokens.push_back(token);
            return parse_line_i(c_stateRest, tokens, rest);
        case c_stateRest:
            tokens.push_back(rest);
            return 0;
        default:
            return -1;
    }
}

int ConfigFileReader::tokenize_i(std::string& token, std::string& rest, char delimiter) {
    const auto at = rest.find(delimiter);
    if (at == std::string::npos) {
        return -1;
    }
    token = rest.substr(0, at);
    rest.erase(0, at + 1);
    return 0;
}

void ConfigFileReader::logCallFailure_i(const char* name) const {
    PW_LOG_TAG(m_logTag, PW_LOG_WARNING, "WARNING: ERROR calling function \"%s\"\n", name);
}

}  // namespace pwr

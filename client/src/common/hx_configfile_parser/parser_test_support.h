// A fixture that parses configuration text with the test collectors and
// records the log.
#pragma once

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_loggers.h"
#include "environment/plugin_environment.h"
#include "fake_tree.h"
#include "hx_configfile_parser/parser.h"
#include "hx_configfile_parser/parser_test_doubles.h"
#include "pmt/aggr_telem_operation.h"
#include "operations/input_msg.h"
#include "system/system_metadata.h"

namespace pwr {
namespace testing_support {

// Parses configuration text with the standard test collectors at debug level 2.
class ParserFixture : public ::testing::Test {
protected:
    // The global environment is swapped before the parser exists, so whatever it logs reaches the
    // recording loggers. The previous pointer is kept for TearDown.
    void SetUp() override {
        m_saved = g_pluginEnvironment;
        m_env.debugLevel = 2;
        m_env.errorLogger = &m_errors;
        m_env.outputLogger = &m_output;
        m_env.nullLogger = &m_discarded;
        g_pluginEnvironment = &m_env;
        offerStandardOperations(m_hw, m_const);
        m_parser = std::make_unique<Parser>();
        // The parser gets plain pointers to the two collectors, which stay members of the fixture.
        m_parser->init({&m_hw, &m_const}, m_system);
    }
    void TearDown() override {
        // The parser goes first, while the global environment still points at m_env and the
        // collectors are still alive.
        m_parser.reset();
        g_pluginEnvironment = m_saved;
    }

    std::string writeFile(const std::string& name, const std::string& content) {
        const std::string path = hxtest::scratchDir() + "/" + name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the caller parses it. A second call with the same name replaces the
        // content.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    // Parses `content` as one file; the parse result.
    int parseText(const std::string& content, const std::string& name = "config.txt") {
        return m_parser->parse(writeFile(name, content));
    }
    // Errors come first, then output, so the text does not show the order in which lines of the
    // two loggers were written.
    std::string log() const { return m_errors.all() + m_output.all(); }
    InputMsg* message(const std::string& platform, const std::string& fullName) const {
        // An unknown platform makes at() throw and so fails the test, while an unknown message
        // name gives null.
        const auto& messages = m_parser->m_platforms.at(platform)->m_messages;
        const auto found = messages.find(fullName);
        return found == messages.end() ? nullptr : found->second;
    }

    PluginEnvironment m_env;
    hxtest::RecordingLogger m_errors;
    hxtest::RecordingLogger m_output;
    hxtest::RecordingLogger m_discarded;
    PluginEnvironment* m_saved = nullptr;
    SystemMetadata m_system;
    TestCollector m_hw{"hw-collector"};
    TestCollector m_const{"const-collector"};
    std::unique_ptr<Parser> m_parser;
};

}  // namespace testing_support
}  // namespace pwr

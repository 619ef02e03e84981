// The engine's logger inside the telemetry library: of the engine's lines only
// those that say a result file is damaged or could not be written, and where the
// collected data was kept then, reach standard error, once, as the engine wrote
// them.
#include <gtest/gtest.h>

#include <string>

#include "collector/library_logger.h"

namespace {

// Runs LibraryLogger::print over a table in which a row pairs a level and a log line with the
// exact standard error expected, an empty string meaning that the line is dropped. The fixture
// carries the row as its parameter, the one test body serves the whole table, and the
// instantiation at the end supplies the rows and their names. A new case therefore needs only
// another row.
struct LineCase {
  // Becomes part of the test's name, so it must be unique in the table and made of letters, digits
  // or underscores.
  const char* label;
  pwr::PWLogLevel level;
  const char* line;
  const char* shown;  // on standard error
};

class LibraryLoggerLine : public testing::TestWithParam<LineCase> {};

TEST_P(LibraryLoggerLine, ShowsOnlyWhatBefellTheResultFile) {
  LibraryLogger logger;
  // Capturing has to begin before print is called; GetCapturedStderr ends it and returns the text.
  // The comparison is exact, so a missing newline or a line printed twice fails the test.
  testing::internal::CaptureStderr();
  logger.print(GetParam().level, GetParam().line);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), GetParam().shown);
}

// Several rows differ from a shown one in a single respect. The warning rows repeat accepted
// wording at a level that print rejects, and "keptWithoutTheWord" lacks the "ERROR: " that Reason
// requires. "rawDumpNotWritten" contains " could not be written: " but does not begin with "The
// result file ", so it is dropped. In "otherError" only "FATAL: " is stripped, and the remaining
// "ERROR parsing output config files" matches no accepted wording.
INSTANTIATE_TEST_SUITE_P(
    Table, LibraryLoggerLine,
    testing::Values(
        LineCase{"recordsLeftOut", pwr::PW_LOG_ERROR,
                 "ERROR: The result file /r/x.hx2 is damaged; left out: 47 bytes of zero-filled space follow the last "
                 "section.\n",
                 "ERROR: The result file /r/x.hx2 is damaged; left out: 47 bytes of zero-filled space follow the last "
                 "section.\n"},
        LineCase{"metadataDamaged", pwr::PW_LOG_ERROR,
                 "ERROR: The result file /r/x.hx2 is damaged: its system metadata gives a continuous period of 5 us.\n",
                 "ERROR: The result file /r/x.hx2 is damaged: its system metadata gives a continuous period of 5 us.\n"},
        LineCase{"nothingUsable", pwr::PW_LOG_ERROR,
                 "ERROR: Nothing usable could be read from the result file /r/x.hx2: it was cut.\n", ""},
        LineCase{"otherError", pwr::PW_LOG_FATAL, "FATAL: ERROR parsing output config files\n", ""},
        LineCase{"damageAsAWarning", pwr::PW_LOG_WARNING, "ERROR: The result file /r/x.hx2 is damaged: cut.\n", ""},
        LineCase{"reportNote", pwr::PW_LOG_ERROR,
                 "NOTE: The result file is damaged; the results leave out what could not be read: cut.\n", ""},
        LineCase{"resultNotCreated", pwr::PW_LOG_ERROR,
                 "ERROR: The result file /r/x.hx2 could not be written: it cannot be created: Permission denied.\n",
                 "ERROR: The result file /r/x.hx2 could not be written: it cannot be created: Permission denied.\n"},
        LineCase{"resultNotWritten", pwr::PW_LOG_ERROR,
                 "ERROR: The result file /r/x.hx2 could not be written: File too large.\n",
                 "ERROR: The result file /r/x.hx2 could not be written: File too large.\n"},
        LineCase{"dataKept", pwr::PW_LOG_ERROR, "ERROR: collected data kept in /t/halvorix_tmp/K_tmp.a1B2c3\n",
                 "ERROR: collected data kept in /t/halvorix_tmp/K_tmp.a1B2c3\n"},
        LineCase{"dataKeptAsAWarning", pwr::PW_LOG_WARNING, "ERROR: collected data kept in /t/K_tmp.a1B2c3\n", ""},
        LineCase{"notWrittenAsAWarning", pwr::PW_LOG_WARNING,
                 "ERROR: The result file /r/x.hx2 could not be written: File too large.\n", ""},
        LineCase{"resultWriteWarning", pwr::PW_LOG_WARNING, "WARNING: ERROR writing results to output file!\n", ""},
        LineCase{"resultNotOpened", pwr::PW_LOG_WARNING,
                 "WARNING: Failed to open file /r/x.hx2: errnom=13 Permission denied\n", ""},
        LineCase{"rawDumpNotWritten", pwr::PW_LOG_ERROR,
                 "ERROR: The raw-record dump /r/x.hx2.org could not be written: File too large.\n", ""},
        LineCase{"recordFileNotWritten", pwr::PW_LOG_ERROR,
                 "ERROR: Could not write /o/run.halvorix.txt completely: File too large\n", ""},
        LineCase{"keptWithoutTheWord", pwr::PW_LOG_ERROR, "collected data kept in /t/K_tmp.a1B2c3\n", ""}),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.label); });

}  // namespace

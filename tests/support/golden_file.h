// Comparison of a produced text with a golden file of the source tree. With
// HX_UPDATE_GOLDEN set the file is rewritten from the produced text and the
// test fails all the same: an update is a change to look at and rerun, never
// a pass.
#pragma once

#include <string>

namespace hxtest {

// Adds a test failure unless the file at `path` holds exactly `actual`.
void expectGolden(const std::string& path, const std::string& actual);

}  // namespace hxtest

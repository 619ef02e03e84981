// Identification of the running engine build, shown next to the collecting
// engine's in post-processed reports.
#pragma once

namespace pwr {

const char* engineVersionText();
// Build date as "Mmm dd yyyy".
const char* engineBuildDate();
// Source-control reference of the build; empty when the build had none.
const char* engineBuildRef();

}  // namespace pwr

// Names the controller's source files share: the tag of its log lines and the
// summary output format every collection writes.
#pragma once

namespace controller_detail {

constexpr const char* c_controllerLogTag = "controller";
constexpr const char* c_summaryFormat = "sum";

}  // namespace controller_detail

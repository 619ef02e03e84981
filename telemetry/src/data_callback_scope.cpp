#include "data_callback_scope.h"

namespace qv::core {

namespace {

// A collector may deliver from inside another delivery: scopes nest.
thread_local unsigned t_depth = 0;

}  // namespace

DataCallbackScope::DataCallbackScope() { ++t_depth; }

DataCallbackScope::~DataCallbackScope() { --t_depth; }

bool DataCallbackScope::Active() { return t_depth != 0; }

}  // namespace qv::core

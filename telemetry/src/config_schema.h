// The built-in JSON Schema (draft-07) of the collection configuration.
// Validation messages quote pointers into it, so its nesting is fixed.
#pragma once

namespace qv::core {

extern const char* const kConfigSchemaText;

}  // namespace qv::core

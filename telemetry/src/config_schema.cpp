// Text of the built-in collection-configuration schema.
#include "config_schema.h"

namespace qv::core {

// The raw string keeps quotes and backslashes as written, so the doubled backslash is JSON's own
// escape and the pattern matches a literal dot: 1.0.0 fits, 1.0 and v1.0.0 do not. The empty
// schema for value admits every JSON type; ValidateParameter compares it with the declared type
// later. Parameter names are not limited to a list, so an unknown one passes and reaches the
// collectors' generic parameters. Allowed preferences go beyond kSupportedCollectors, so passing
// here does not mean that such a collector is loaded. parameters may be empty, capabilities may
// not.
const char* const kConfigSchemaText = R"JSON({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "type": "object",
  "required": ["schemaVersion", "parameters", "capabilities"],
  "properties": {
    "$schema": {"type": "string", "maxLength": 4096},
    "schemaVersion": {"type": "string", "maxLength": 4096, "pattern": "^[0-9]+\\.[0-9]+\\.[0-9]+$"},
    "parameters": {
      "type": "array",
      "maxItems": 256,
      "items": {
        "type": "object",
        "required": ["name", "value"],
        "properties": {
          "name": {"type": "string", "minLength": 1, "maxLength": 4096},
          "description": {"type": "string", "maxLength": 4096},
          "type": {"type": "string", "enum": ["boolean", "integer", "number", "string", "string-array"]},
          "value": {},
          "minValue": {"type": "number"},
          "maxValue": {"type": "number"},
          "required": {"type": "boolean"},
          "visible": {"type": "boolean"}
        },
        "additionalProperties": false
      }
    },
    "capabilities": {
      "type": "array",
      "minItems": 1,
      "maxItems": 256,
      "items": {
        "type": "object",
        "required": ["name"],
        "properties": {
          "name": {"type": "string", "minLength": 1, "maxLength": 4096},
          "description": {"type": "string", "maxLength": 4096},
          "units": {"type": "string", "maxLength": 4096},
          "collector_preference": {
            "type": "string",
            "maxLength": 4096,
            "enum": ["orla", "halvorix", "etw", "zemetrics", "xpu-os", "kap", "vk"]
          },
          "collectors": {
            "type": "array",
            "maxItems": 16,
            "items": {"type": "string", "maxLength": 4096}
          }
        },
        "additionalProperties": false
      }
    }
  },
  "additionalProperties": false
})JSON";

}  // namespace qv::core

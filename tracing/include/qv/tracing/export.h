// Marks the classes that form the public interface of libtracedepth; the
// library is built with hidden visibility, so nothing else is exported.
#pragma once

#define QV_TRACING_EXPORT __attribute__((visibility("default")))

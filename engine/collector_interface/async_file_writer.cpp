/*
 * Holds the writer's one explicit RecordVariant instantiation, which the header declares extern.
 */
#include "async_file_writer.h"

template class AsyncFileWriter<RecordVariant>;

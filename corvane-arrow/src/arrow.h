// The whole public surface of the columnar model in one include, for code that
// uses most of it. Narrower headers keep compile times down elsewhere.
#pragma once

#include "corvane-arrow/src/array/array.h"
#include "corvane-arrow/src/array/bitmap.h"
#include "corvane-arrow/src/array/buffer.h"
#include "corvane-arrow/src/batch/record_batch.h"
#include "corvane-arrow/src/builder/builder.h"
#include "corvane-arrow/src/compute/cast.h"
#include "corvane-arrow/src/compute/display.h"
#include "corvane-arrow/src/compute/kernels.h"
#include "corvane-arrow/src/json/json_cells.h"
#include "corvane-arrow/src/json/json_lines.h"
#include "corvane-arrow/src/type/data_type.h"
#include "corvane-arrow/src/type/field.h"
#include "corvane-arrow/src/type/schema.h"

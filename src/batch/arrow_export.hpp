// Verdict columns out through the Arrow C data interface, without a copy.
//
// export_verdicts() fills `schema` and `array` with a struct array of the
// columns of batch_audit.hpp, in that order. Every struct it creates (the
// struct array, each column, the list's item column) holds a reference to
// `columns`, so the consumer may release or move any of them in any order;
// the buffers are freed with the last.
#pragma once

#include <memory>

#include "batch/arrow_c.hpp"
#include "batch/batch_audit.hpp"

namespace tarvex::batch {

void export_verdicts(std::shared_ptr<const VerdictColumns> columns, ArrowSchema* schema,
                     ArrowArray* array);

}  // namespace tarvex::batch

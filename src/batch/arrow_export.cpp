/*
 * Exports the verdict columns as an Arrow struct array with its schema. Each is first described as
 * a plain Field or Column tree, which fill_schema and fill_array copy recursively into
 * heap-allocated Arrow structs. Each struct gets a private block owning its strings, pointer
 * arrays and children, and every array block holds a shared_ptr to the columns, so the buffers
 * outlive the last struct released.
 */
#include "batch/arrow_export.hpp"

#include <string>
#include <utility>
#include <vector>

namespace tarvex::batch {

namespace {

// What one exported ArrowSchema owns.
struct SchemaPrivate {
  std::string format;
  std::string name;
  std::vector<ArrowSchema*> children;
};

// Children are released first, then freed; a child whose release is already null (released or
// moved out) is only deleted. Setting release to null afterwards marks this struct released, as
// the C data interface requires.
void release_schema(ArrowSchema* schema) {
  auto* own = static_cast<SchemaPrivate*>(schema->private_data);
  for (ArrowSchema* child : own->children) {
    if (child->release != nullptr) child->release(child);
    delete child;
  }
  delete own;
  schema->release = nullptr;
}

// A description of one field before it is exported.
struct Field {
  std::string format;
  std::string name;
  bool nullable = false;
  std::vector<Field> children;
};

void fill_schema(const Field& field, ArrowSchema* out) {
  // The strings and child pointer vector live in the block, so the c_str() and data() pointers
  // handed out below stay valid until release_schema.
  auto* own = new SchemaPrivate{field.format, field.name, {}};
  for (const Field& child : field.children) {
    own->children.push_back(new ArrowSchema{});
    fill_schema(child, own->children.back());
  }
  *out = ArrowSchema{};
  out->format = own->format.c_str();
  out->name = own->name.c_str();
  out->metadata = nullptr;
  out->flags = field.nullable ? ARROW_FLAG_NULLABLE : 0;
  out->n_children = static_cast<std::int64_t>(own->children.size());
  out->children = own->children.empty() ? nullptr : own->children.data();
  out->dictionary = nullptr;
  out->release = release_schema;
  out->private_data = own;
}

// What one exported ArrowArray owns.
struct ArrayPrivate {
  std::shared_ptr<const VerdictColumns> columns;
  std::vector<const void*> buffers;
  std::vector<ArrowArray*> children;
};

void release_array(ArrowArray* array) {
  auto* own = static_cast<ArrayPrivate*>(array->private_data);
  for (ArrowArray* child : own->children) {
    if (child->release != nullptr) child->release(child);
    delete child;
  }
  delete own;
  array->release = nullptr;
}

// One column's data before it is exported.
struct Column {
  std::int64_t length = 0;
  std::int64_t null_count = 0;
  std::vector<const void*> buffers;
  std::vector<Column> children;
};

void fill_array(const std::shared_ptr<const VerdictColumns>& columns, const Column& column,
                ArrowArray* out) {
  // Each level copies the shared_ptr, so any one struct keeps every buffer alive; the buffer
  // pointer list is copied too, since out->buffers points into it.
  auto* own = new ArrayPrivate{columns, column.buffers, {}};
  for (const Column& child : column.children) {
    own->children.push_back(new ArrowArray{});
    fill_array(columns, child, own->children.back());
  }
  *out = ArrowArray{};
  out->length = column.length;
  out->null_count = column.null_count;
  out->offset = 0;
  out->n_buffers = static_cast<std::int64_t>(own->buffers.size());
  out->n_children = static_cast<std::int64_t>(own->children.size());
  out->buffers = own->buffers.data();
  out->children = own->children.empty() ? nullptr : own->children.data();
  out->dictionary = nullptr;
  out->release = release_array;
  out->private_data = own;
}

// Large offsets take the 64-bit large-string format, otherwise the 32-bit string format.
const char* text_format(const Offsets& offsets) { return offsets.large ? "U" : "u"; }

}  // namespace

void export_verdicts(std::shared_ptr<const VerdictColumns> columns, ArrowSchema* schema,
                     ArrowArray* array) {
  const VerdictColumns& c = *columns;
  const auto rows = static_cast<std::int64_t>(c.rows);
  const auto verdict_nulls = static_cast<std::int64_t>(c.verdict_nulls);
  const void* valid = c.verdict_valid.as<const void>();
  auto text = [](const TextColumn& t) -> std::vector<const void*> {
    return {t.offsets.buffer.as<const void>(), t.chars.as<const void>()};
  };
  // String columns carry validity, offsets and chars buffers in that order; a null validity
  // pointer with a null count of zero means no row is null.
  auto with_validity = [](const void* validity, std::vector<const void*> rest) {
    rest.insert(rest.begin(), validity);
    return rest;
  };
  // The last list offset is the total number of rule IDs, the item column's length: rows with one
  // and two IDs give offsets 0, 1, 3, so 3 items.
  const auto rule_ids = static_cast<std::int64_t>(c.rule_id_lists.get(c.rows));

  // Children pair with the columns in data by position, so both lists must keep the same order.
  const Field fields{
      "+s",
      "",
      false,
      {
          {text_format(c.outcome.offsets), "outcome", false, {}},
          {"b", "compliant", true, {}},
          {"C", "gate_mask", true, {}},
          {"g", "risk_score", true, {}},
          {text_format(c.risk_level.offsets), "risk_level", true, {}},
          {c.rule_id_lists.large ? "+L" : "+l",
           "rule_ids",
           true,
           {{text_format(c.rule_id_items.offsets), "item", false, {}}}},
          {text_format(c.error.offsets), "error", true, {}},
      }};
  // The struct's only buffer, its validity, stays null since it has no nulls; the verdict columns
  // share one validity bitmap and null count, while error has its own.
  const Column data{
      rows,
      0,
      {nullptr},
      {
          {rows, 0, with_validity(nullptr, text(c.outcome)), {}},
          {rows, verdict_nulls, {valid, c.compliant.as<const void>()}, {}},
          {rows, verdict_nulls, {valid, c.gate_mask.as<const void>()}, {}},
          {rows, verdict_nulls, {valid, c.risk_score.as<const void>()}, {}},
          {rows, verdict_nulls, with_validity(valid, text(c.risk_level)), {}},
          {rows,
           verdict_nulls,
           {valid, c.rule_id_lists.buffer.as<const void>()},
           {{rule_ids, 0, with_validity(nullptr, text(c.rule_id_items)), {}}}},
          {rows, static_cast<std::int64_t>(c.error_nulls), with_validity(c.error_valid.as<const void>(), text(c.error)), {}},
      }};
  fill_schema(fields, schema);
  fill_array(columns, data, array);
}

}  // namespace tarvex::batch

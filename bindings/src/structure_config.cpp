// MaterialDefinition, LayerConfig, GroupConfig, BlockConfig and
// NamedStructureConfig: each object holds one record, read from a dict through
// python_to_json and the record readers, checked once on construction and never
// changed afterwards. to_dict writes the record back with every field, keys in
// ascending order, so that X(d).to_dict() can be fed to X again.
#include "structure_config.hpp"

#include <optional>
#include <string>

#include "config/record_checks.hpp"
#include "config/record_io.hpp"
#include "config/records.hpp"
#include "structure/specs.hpp"
#include "structure/validation.hpp"

namespace corlith::py {
namespace {

// One record kind: how it is read, checked and written. `read_prefix` goes in
// front of a reader's text (the two classes built on single rows of a design
// library say "invalid config: "; the program-document records give the
// reader's text as it stands).
struct MaterialDefinitionKind {
    using Record = MaterialDef;
    // Put in front of the reader's text on a failed read, never in front of a failed check: a
    // record that reads but breaks a rule raises the check's text as it stands.
    static constexpr const char* read_prefix = "invalid config: ";
    static Result<Record> read(const Json& v) { return material_def_from_value(v); }
    // The check gets the model, the params and whether n_data is present, not its contents, so a
    // rule on the tabulated values themselves cannot live behind this call as it stands.
    static std::optional<std::string> check(const Record& r) {
        return validate_material_definition(r.model, r.params, r.n_data.has_value());
    }
    static Json write(const Record& r) { return material_def_to_value(r); }
};

// A kind has no state: config_new, config_to_dict and config_validate take it as a template
// argument and use Record, read_prefix, read, check and write. A new kind must supply all five.
struct LayerConfigKind {
    using Record = LayerRow;
    static constexpr const char* read_prefix = "invalid config: ";
    static Result<Record> read(const Json& v) { return layer_row_from_value(v); }
    static std::optional<std::string> check(const Record& r) { return validate_layer_row(r); }
    static Json write(const Record& r) { return layer_row_to_value(r); }
};

// Same shape as the layer kind but with an empty prefix, so a failed read raises the reader's text
// unchanged.
struct GroupConfigKind {
    using Record = GroupRow;
    static constexpr const char* read_prefix = "";
    static Result<Record> read(const Json& v) { return group_row_from_value(v); }
    static std::optional<std::string> check(const Record& r) { return validate_group_row(r); }
    static Json write(const Record& r) { return group_row_to_value(r); }
};

struct BlockConfigKind {
    using Record = BlockCfg;
    static constexpr const char* read_prefix = "";
    static Result<Record> read(const Json& v) { return block_cfg_from_value(v); }
    // Only the repeat count and the kind reach the validator; other fields of the block are held
    // to no more than what block_cfg_from_value demands when reading.
    static std::optional<std::string> check(const Record& r) { return validate_block_cfg(r.repeat_count, r.kind); }
    static Json write(const Record& r) { return block_cfg_to_value(r); }
};

// check gets the whole record here, so rules that relate one field of a named structure to another
// can be tested in one call.
struct NamedStructureConfigKind {
    using Record = StructureCfg;
    static constexpr const char* read_prefix = "";
    static Result<Record> read(const Json& v) { return structure_cfg_from_value(v); }
    static std::optional<std::string> check(const Record& r) { return validate_structure_cfg(r); }
    static Json write(const Record& r) { return structure_cfg_to_value(r); }
};

// Declared ahead of its specialisations because the functions below need the class object while
// the class's own tables need those functions. There is no general definition, so a kind without a
// specialisation does not build into a working module.
template <class K>
PyClass<typename K::Record>& config_class();

// Constructor shared by the five classes. The steps run from cheap to specific: argument type,
// conversion to Json, reading into a record, the rules on the record. The object is made last, so
// a failure at any step leaves no half-built object behind.
template <class K>
Ref config_new(PyTypeObject* type, Args& a) {
    // The type is tested first so that a wrong argument gives an error that names the parameter d,
    // not a reader's message about a malformed record.
    if (!PyDict_Check(a[0])) throw argument_error("d", type_mismatch(a[0], "PyDict"));
    const Json value = python_to_json(a[0]);
    Result<typename K::Record> record = K::read(value);
    // A read failure and a rule failure are both ValueError; the prefix is what tells them apart
    // for the kinds that have one.
    if (!record) throw PyError(PyExc_ValueError, K::read_prefix + record.error());
    if (auto problem = K::check(*record)) throw PyError(PyExc_ValueError, std::move(*problem));
    // type is passed on from the call, so that a Python subclass gets an instance of itself. The
    // record is moved, as it is not used again here.
    return config_class<K>().make(std::move(record).value(), type);
}

// Writes the record through K::write and converts the result on each call, so a caller may change
// the dict it gets without touching the record held.
template <class K>
Ref config_to_dict(PyObject* self) {
    auto held = config_class<K>().shared(self);
    return json_to_python(K::write(*held));
}

// Runs the same check as the constructor and raises the same text. It returns None when the record
// passes.
template <class K>
Ref config_validate(PyObject* self) {
    auto held = config_class<K>().shared(self);
    if (auto problem = K::check(*held)) throw PyError(PyExc_ValueError, std::move(*problem));
    return none();
}

// The tables of one class. The argument description needs static storage per
// class, hence the name as a template argument.
template <class K, const ArgSpec& New>
struct ConfigTables {
    // The entry with slot 0 ends the table; new slots go before it.
    static inline PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(&new_entry<New, config_new<K>>)},
        {0, nullptr},
    };
    // The row of nulls ends the table. Each kind has its own copy of both tables, since the
    // function pointers in them differ from kind to kind.
    static inline PyMethodDef methods[] = {
        {"to_dict", reinterpret_cast<PyCFunction>(CORLITH_NOARGS(config_to_dict<K>)), METH_NOARGS,
         "to_dict($self)\n--\n\n"},
        {"validate", reinterpret_cast<PyCFunction>(CORLITH_NOARGS(config_validate<K>)), METH_NOARGS,
         "validate($self)\n--\n\n"},
        {nullptr, nullptr, 0, nullptr},
    };
};

// The five descriptions differ in the class name alone. They must stay separate objects, because
// make_config_class takes each one by reference as a template argument.
constexpr ArgSpec kMaterialDefinitionNew = arg_spec("MaterialDefinition", "__new__", 1, "d");
constexpr ArgSpec kLayerConfigNew = arg_spec("LayerConfig", "__new__", 1, "d");
constexpr ArgSpec kGroupConfigNew = arg_spec("GroupConfig", "__new__", 1, "d");
constexpr ArgSpec kBlockConfigNew = arg_spec("BlockConfig", "__new__", 1, "d");
constexpr ArgSpec kNamedStructureConfigNew = arg_spec("NamedStructureConfig", "__new__", 1, "d");

// Each pair of kind and description is its own instantiation with its own static class object. It
// is built on the first call, and name and doc are used then and ignored on later calls, so a kind
// must be asked for with one set of texts.
template <class K, const ArgSpec& New>
PyClass<typename K::Record>& make_config_class(const char* name, const char* doc) {
    using T = ConfigTables<K, New>;
    static PyClass<typename K::Record> cls(name, doc, ClassKind::Plain, T::slots, T::methods, nullptr);
    return cls;
}

// Each specialisation ties a kind to its description, Python name and signature text. They must
// all refer to the same class, since nothing here compares them.
template <>
PyClass<MaterialDef>& config_class<MaterialDefinitionKind>() {
    return make_config_class<MaterialDefinitionKind, kMaterialDefinitionNew>("MaterialDefinition",
                                                                            "MaterialDefinition(d)\n--\n\n");
}
template <>
PyClass<LayerRow>& config_class<LayerConfigKind>() {
    return make_config_class<LayerConfigKind, kLayerConfigNew>("LayerConfig", "LayerConfig(d)\n--\n\n");
}
template <>
PyClass<GroupRow>& config_class<GroupConfigKind>() {
    return make_config_class<GroupConfigKind, kGroupConfigNew>("GroupConfig", "GroupConfig(d)\n--\n\n");
}
template <>
PyClass<BlockCfg>& config_class<BlockConfigKind>() {
    return make_config_class<BlockConfigKind, kBlockConfigNew>("BlockConfig", "BlockConfig(d)\n--\n\n");
}
template <>
PyClass<StructureCfg>& config_class<NamedStructureConfigKind>() {
    return make_config_class<NamedStructureConfigKind, kNamedStructureConfigNew>("NamedStructureConfig",
                                                                                "NamedStructureConfig(d)\n--\n\n");
}

}  // namespace

// Asking for each class builds it if it has not been used yet. The order is part of the module's
// numbering, entries 18 to 22, so a new class must not be put between these.
void register_structure_config_classes(PyObject* module) {
    add_class(module, config_class<MaterialDefinitionKind>());    // 18
    add_class(module, config_class<LayerConfigKind>());           // 19
    add_class(module, config_class<GroupConfigKind>());           // 20
    add_class(module, config_class<BlockConfigKind>());           // 21
    add_class(module, config_class<NamedStructureConfigKind>());  // 22
}

}  // namespace corlith::py

/*
 * Maps attribute and patch values to printable names. Both lookups index a constant table with the
 * enumerator's numeric value, so the order of each table has to follow its enumeration. A value
 * without a table name gets a formatted text instead of an error.
 */
#include "shader_recompiler/ir/attribute.h"

#include <array>
#include <string_view>

namespace Shader::IR {
namespace {

// Indexed by value; an empty entry is a reserved value.
constexpr std::array<std::string_view, 101> kAttributeNames{
    "RenderTarget0", "RenderTarget1", "RenderTarget2", "RenderTarget3", "RenderTarget4", "RenderTarget5",
    "RenderTarget6", "RenderTarget7", "Depth", "Null", "", "", "Position0", "Position1", "Position2", "Position3",
    "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",
    "Param0", "Param1", "Param2", "Param3", "Param4", "Param5", "Param6", "Param7", "Param8", "Param9", "Param10",
    "Param11", "Param12", "Param13", "Param14", "Param15", "Param16", "Param17", "Param18", "Param19", "Param20",
    "Param21", "Param22", "Param23", "Param24", "Param25", "Param26", "Param27", "Param28", "Param29", "Param30",
    "Param31", "ClipDistance", "CullDistance", "RenderTargetIndex", "ViewportIndex", "VertexId", "PrimitiveId",
    "InstanceId", "IsFrontFace", "SampleIndex", "GlobalInvocationId", "WorkgroupId", "WorkgroupIndex",
    "LocalInvocationId", "LocalInvocationIndex", "FragCoord", "BaryCoordNoPersp", "BaryCoordNoPerspCentroid",
    "BaryCoordNoPerspSample", "BaryCoordSmooth", "BaryCoordSmoothCentroid", "BaryCoordSmoothSample",
    "BaryCoordPullModel", "InvocationId", "PatchVertices", "TessellationEvaluationPointU",
    "TessellationEvaluationPointV", "PackedHullInvocationInfo", "OffChipLdsBase", "TessFactorsBufferBase",
    "PointSize", "StencilRef", "SampleMask", "PackedAncillary", "SubgroupLtMask", "BaseVertex", "BaseInstance",
    "IsHelperInvocation",
};
// Spot checks on the table's alignment: a name left out would shift all later ones down by one.
// Param0 has to land on index 32, and the check on the last entry also catches a list shorter than
// the declared 101.
static_assert(kAttributeNames[static_cast<u64>(Attribute::Param0)] == "Param0");
static_assert(kAttributeNames[static_cast<u64>(Attribute::ClipDistance)] == "ClipDistance");
static_assert(kAttributeNames[static_cast<u64>(Attribute::FragCoord)] == "FragCoord");
static_assert(kAttributeNames.back() == "IsHelperInvocation");

constexpr std::array<std::string_view, 6> kPatchNames{
    "TessellationLodLeft",   "TessellationLodTop",       "TessellationLodRight",
    "TessellationLodBottom", "TessellationLodInteriorU", "TessellationLodInteriorV",
};

} // namespace

std::string NameOf(Attribute attribute) {
    const u64 value = static_cast<u64>(attribute);
    // The size test comes first to keep the index in range. Value 10 is in range but nameless and
    // 101 is past the end; both print as reserved.
    if (value < kAttributeNames.size() && !kAttributeNames[value].empty()) {
        return std::string(kAttributeNames[value]);
    }
    return fmt::format("<reserved attribute {}>", value);
}

std::string NameOf(Patch patch) {
    const u64 value = static_cast<u64>(patch);
    if (value < kPatchNames.size()) {
        return std::string(kPatchNames[value]);
    }
    // The table holds six names, so the first value to get here is 6, Component0 itself; value 9
    // prints as "Component3".
    return fmt::format("Component{}", value - static_cast<u64>(Patch::Component0));
}

} // namespace Shader::IR

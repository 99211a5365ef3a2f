/*
 * Maps PM4 opcodes and event values to names for printing, opcodes through a switch generated from
 * the opcode list, events through the shared enum-name helper.
 */
#include "video_core/amdgpu/pm4_opcodes.h"

#include "common/enum_name.h"

namespace AmdGpu {

std::string_view NameOf(PM4ItOpcode opcode) {
    switch (opcode) {
#define KW_X(value, name)   \
    case PM4ItOpcode::name: \
        return #name;
        KW_AMDGPU_PM4_OPCODES(KW_X)
#undef KW_X
    }
    return {};
}

std::string_view NameOf(EventType type) {
    return Common::EnumName(type);
}

std::string_view NameOf(EventIndex index) {
    return Common::EnumName(index);
}

} // namespace AmdGpu

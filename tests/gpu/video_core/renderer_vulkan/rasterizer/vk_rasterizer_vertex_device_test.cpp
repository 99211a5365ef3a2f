// Vertex and index bindings recorded on lavapipe with the validation layer
// on: merged ranges obtained once, bindings cut at the end of the mapping,
// the two command forms, the index offset and type.
#include <gtest/gtest.h>

#include "sanitizer.h"
#include "vk_probe_run.h"

namespace {

TEST(VertexBindings, DynamicAndStaticForms) {
    SKIP_FIXED_GUEST_WINDOW_UNDER_ASAN();
    // Eight bindings shrink to four ranges: 4096+64 and 4128+64 overlap into 4096+96, and 12288+64
    // touches 12352+64 to give 12288+128. Bindings 5 and 7 are null. Both command forms must agree
    // on all of this.
    const std::vector<std::string> common{
        "obtains 4096+96,12288+128,20480+40,61408+32",
        "vb_offsets 4096,4128,12288,12352,20480,0,61408,0",
        "vb_nulls 00000101",
    };
    // Two vertex input calls, one for the empty lists and one for the eight bindings. Sizes and
    // strides print as "-" because this bind command carries neither.
    std::vector<std::string> dynamic = common;
    dynamic.insert(dynamic.end(), {"dynamic 1", "empty_set 1", "empty_binds 0", "set_vertex_input 2",
                                   "last_descriptions 8", "bind 1", "bind2 0", "vb_sizes -", "vb_strides -"});
    // The seventh size is 32 of 64 bytes, cut at 61440. Null bindings keep their stride of 16.
    std::vector<std::string> forced_off = common;
    forced_off.insert(forced_off.end(), {"dynamic 0", "empty_set 0", "empty_binds 0", "set_vertex_input 0", "bind 0",
                                         "bind2 1", "vb_sizes 64,64,64,64,40,0,32,0",
                                         "vb_strides 16,16,16,16,0,16,16,16"});
    for (const ProbeScenario& s : {ProbeScenario{"vertex-dynamic", {}, dynamic},
                                   ProbeScenario{"vertex-static", {}, forced_off}}) {
        ExpectProbe(s);
    }
}

TEST(VertexBindings, IndexBufferOffsetTypeAndClamp) {
    SKIP_FIXED_GUEST_WINDOW_UNDER_ASAN();
    // Starting at index 10 with 16-bit indices gives offset 20, and six of them give 12 bytes. The
    // edge case asks for 4096 bytes and gets 256.
    ExpectProbe({"index",
                 {},
                 {"index_offset 20", "index_type 0", "index_size 12", "index_type_3 1", "edge_size 256",
                  "index_binds 3"}});
}

TEST(VertexBindings, ObjectMotionAllSwitch) {
    SKIP_FIXED_GUEST_WINDOW_UNDER_ASAN();
    // The same two steps run in separate processes, with only the environment changed.
    ExpectProbe({"motion", {}, {"first_param 0", "second_param 0", "still 2", "gated 2"}});
    ExpectProbe({"motion", {"KW_OBJECT_MOTION_ALL=1"}, {"first_param 1", "second_param 2", "still 0", "gated 0"}});
}

} // namespace

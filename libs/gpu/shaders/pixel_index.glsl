// Every entry point runs 64 invocations along x; a dispatch is at most 65,535
// workgroups wide, so row y of workgroups starts at element y * 4,194,240.
const uint kRowStride = 65535u * 64u;

uint pixel_index() { return gl_GlobalInvocationID.x + gl_GlobalInvocationID.y * kRowStride; }

/* Preloaded into the x265 command that the glass benchmark's floor runs under `taskset`, so that
   libx265's pool threads keep the processors they were given rather than moving onto the whole
   NUMA node, as the host's own encoder does (platform/video/linux/x265_transform.cpp). */
struct bitmask;
int numa_run_on_node_mask(struct bitmask* mask) {
  (void)mask;
  return 0;
}

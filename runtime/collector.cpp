#include "runtime/collector.hpp"

#include "runtime/heap.hpp"
#include "runtime/memory.hpp"

namespace zem::collector {

bool active = false;
bool running = false;
bool node_compaction = true;
uint32_t cycles = 0;
uint32_t nodes_cycles = 0;
uint64_t allocations = 0;

namespace {
constexpr uint32_t DEAD_NODE_CAPACITY = 20000;
Off* dead_nodes = nullptr;
uint32_t dead_count = 0;
}  // namespace

void collect_if_enabled() {
    if (!active) return;
    // Marking and compaction are not built yet: an enabled collector reclaims nothing so far.
}

void reset_stats() {
    cycles = 0;
    nodes_cycles = 0;
}

void init_dead_node_list() {
    if (!dead_nodes) dead_nodes = static_cast<Off*>(runtime::alloc(DEAD_NODE_CAPACITY * sizeof(Off)));
    dead_count = 0;
}

void queue_dead_node(Off node) {
    if (!node) return;
    if (dead_count == DEAD_NODE_CAPACITY) free_dead_nodes();
    dead_nodes[dead_count++] = node;
}

void free_dead_nodes() {
    for (uint32_t i = 0; i < dead_count; i++) {
        Off node = dead_nodes[i];
        for (Off f = memory::record.node_frames; f; f = at<NodeFrame>(f)->next) {
            Off first = f + sizeof(NodeFrame);
            if (node >= first && node < first + 4 * at<NodeFrame>(f)->node_count) {
                memory::free_node(f, node);
                break;
            }
        }
    }
    dead_count = 0;
}

}  // namespace zem::collector

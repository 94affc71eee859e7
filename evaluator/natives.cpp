/*
 * Fills the shared table of native entry points at start-up, then prepares the state that print
 * and prin share. The control and data natives are installed by their own init functions; the rest
 * come from the fixed list here, which runs last, so its entry would win if an index were given
 * twice. The root block must exist before init is called, because the work block's cell is
 * appended to it.
 */
#include "evaluator/natives.hpp"

#include "datatypes/block.hpp"
#include "evaluator/checksum.hpp"
#include "evaluator/host/natives_file.hpp"
#include "evaluator/natives_codec.hpp"
#include "evaluator/host/natives_host.hpp"
#include "evaluator/natives_compress.hpp"
#include "evaluator/natives_lexer.hpp"
#include "evaluator/natives_control.hpp"
#include "evaluator/natives_data.hpp"
#include "evaluator/natives_env.hpp"
#include "evaluator/natives_function.hpp"
#include "evaluator/natives_table.hpp"
#include "runtime/root.hpp"

namespace zem::natives {

namespace {

struct Registration {
    uint32_t index;
    Entry entry;
};

// The index is what leaves the process (ZEMBIN stores natives by it): never renumber.
constexpr Registration registrations[] = {
    {14, func_},           {15, function_},         {16, does_},          {17, has_},
    {21, get_},            {22, set_},              {23, print_},         {24, prin_},
    {25, equal_q},         {26, not_equal_q},       {27, strict_equal_q}, {28, lesser_q},
    {29, greater_q},       {30, lesser_or_equal_q}, {31, greater_or_equal_q},
    {32, same_q},          {33, not_},              {34, type_q},         {35, reduce_},
    {36, compose_},        {37, stats_},            {38, bind_},          {39, in_},
    {40, parse_},          {107, apply_},
    {87, checksum::checksum_},  {106, transcode_},
    {103, compress_},      {104, decompress_},
    {93, set_env_},        {94, get_env_},
    {85, to_local_file},   {101, size_q},      {102, browse},
    {108, do_codec_},
    {86, wait_},           {95, list_env_},         {96, now_},           {99, call_},
    {105, recycle_},
};

}  // namespace

void init() {
    init_control();
    init_data();
    // The index is used unchecked as a table position, so an entry added to the list must lie
    // within the table.
    for (const Registration& r : registrations) table[r.index] = r.entry;
    // Kept in the root block, so the collector always keeps it.
    print_work_block = root::append();
    // The appended root cell becomes a block! here, before a print can use it.
    block::make_at(print_work_block, 32);
    last_lf = false;
}

}  // namespace zem::natives

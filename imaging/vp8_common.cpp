/*
 * Supplies the shared arithmetic of a VP8 codec: reading coefficients, predicting pixels,
 * transforms, quantising, error sums and the loop filter. To build a picture, load_borders
 * prepares the edges of a workspace with rows BPS bytes apart, a predictor fills the block,
 * read_block yields dequantised coefficients, iwht spreads the second-order DC values,
 * add_residual adds the rest, and the filters smooth the result. fdct, fwht, quantize_block and
 * the sse functions serve the opposite direction. Where a function has an SSE2 and a portable
 * form, both must give identical results.
 */
#include "imaging/vp8_common.hpp"

#include <algorithm>
#include <cstring>

namespace zem::vp8 {

// Starting probabilities for coefficient decoding. The last three dimensions are laid out as
// read_block takes its probs: the band of the scan position (through BANDS), the context left by
// the previous coefficient, and the tree node. The first dimension picks one of four sets, one for
// each kind of block.
const uint8_t COEFF_PROBS[4][8][3][11] = {
    {{{128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128},
      {128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128},
      {128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128}},
     {{253, 136, 254, 255, 228, 219, 128, 128, 128, 128, 128},
      {189, 129, 242, 255, 227, 213, 255, 219, 128, 128, 128},
      {106, 126, 227, 252, 214, 209, 255, 255, 128, 128, 128}},
     {{1, 98, 248, 255, 236, 226, 255, 255, 128, 128, 128},
      {181, 133, 238, 254, 221, 234, 255, 154, 128, 128, 128},
      {78, 134, 202, 247, 198, 180, 255, 219, 128, 128, 128}},
     {{1, 185, 249, 255, 243, 255, 128, 128, 128, 128, 128},
      {184, 150, 247, 255, 236, 224, 128, 128, 128, 128, 128},
      {77, 110, 216, 255, 236, 230, 128, 128, 128, 128, 128}},
     {{1, 101, 251, 255, 241, 255, 128, 128, 128, 128, 128},
      {170, 139, 241, 252, 236, 209, 255, 255, 128, 128, 128},
      {37, 116, 196, 243, 228, 255, 255, 255, 128, 128, 128}},
     {{1, 204, 254, 255, 245, 255, 128, 128, 128, 128, 128},
      {207, 160, 250, 255, 238, 128, 128, 128, 128, 128, 128},
      {102, 103, 231, 255, 211, 171, 128, 128, 128, 128, 128}},
     {{1, 152, 252, 255, 240, 255, 128, 128, 128, 128, 128},
      {177, 135, 243, 255, 234, 225, 128, 128, 128, 128, 128},
      {80, 129, 211, 255, 194, 224, 128, 128, 128, 128, 128}},
     {{1, 1, 255, 128, 128, 128, 128, 128, 128, 128, 128},
      {246, 1, 255, 128, 128, 128, 128, 128, 128, 128, 128},
      {255, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128}}},
    {{{198, 35, 237, 223, 193, 187, 162, 160, 145, 155, 62},
      {131, 45, 198, 221, 172, 176, 220, 157, 252, 221, 1},
      {68, 47, 146, 208, 149, 167, 221, 162, 255, 223, 128}},
     {{1, 149, 241, 255, 221, 224, 255, 255, 128, 128, 128},
      {184, 141, 234, 253, 222, 220, 255, 199, 128, 128, 128},
      {81, 99, 181, 242, 176, 190, 249, 202, 255, 255, 128}},
     {{1, 129, 232, 253, 214, 197, 242, 196, 255, 255, 128},
      {99, 121, 210, 250, 201, 198, 255, 202, 128, 128, 128},
      {23, 91, 163, 242, 170, 187, 247, 210, 255, 255, 128}},
     {{1, 200, 246, 255, 234, 255, 128, 128, 128, 128, 128},
      {109, 178, 241, 255, 231, 245, 255, 255, 128, 128, 128},
      {44, 130, 201, 253, 205, 192, 255, 255, 128, 128, 128}},
     {{1, 132, 239, 251, 219, 209, 255, 165, 128, 128, 128},
      {94, 136, 225, 251, 218, 190, 255, 255, 128, 128, 128},
      {22, 100, 174, 245, 186, 161, 255, 199, 128, 128, 128}},
     {{1, 182, 249, 255, 232, 235, 128, 128, 128, 128, 128},
      {124, 143, 241, 255, 227, 234, 128, 128, 128, 128, 128},
      {35, 77, 181, 251, 193, 211, 255, 205, 128, 128, 128}},
     {{1, 157, 247, 255, 236, 231, 255, 255, 128, 128, 128},
      {121, 141, 235, 255, 225, 227, 255, 255, 128, 128, 128},
      {45, 99, 188, 251, 195, 217, 255, 224, 128, 128, 128}},
     {{1, 1, 251, 255, 213, 255, 128, 128, 128, 128, 128},
      {203, 1, 248, 255, 255, 128, 128, 128, 128, 128, 128},
      {137, 1, 177, 255, 224, 255, 128, 128, 128, 128, 128}}},
    {{{253, 9, 248, 251, 207, 208, 255, 192, 128, 128, 128},
      {175, 13, 224, 243, 193, 185, 249, 198, 255, 255, 128},
      {73, 17, 171, 221, 161, 179, 236, 167, 255, 234, 128}},
     {{1, 95, 247, 253, 212, 183, 255, 255, 128, 128, 128},
      {239, 90, 244, 250, 211, 209, 255, 255, 128, 128, 128},
      {155, 77, 195, 248, 188, 195, 255, 255, 128, 128, 128}},
     {{1, 24, 239, 251, 218, 219, 255, 205, 128, 128, 128},
      {201, 51, 219, 255, 196, 186, 128, 128, 128, 128, 128},
      {69, 46, 190, 239, 201, 218, 255, 228, 128, 128, 128}},
     {{1, 191, 251, 255, 255, 128, 128, 128, 128, 128, 128},
      {223, 165, 249, 255, 213, 255, 128, 128, 128, 128, 128},
      {141, 124, 248, 255, 255, 128, 128, 128, 128, 128, 128}},
     {{1, 16, 248, 255, 255, 128, 128, 128, 128, 128, 128},
      {190, 36, 230, 255, 236, 255, 128, 128, 128, 128, 128},
      {149, 1, 255, 128, 128, 128, 128, 128, 128, 128, 128}},
     {{1, 226, 255, 128, 128, 128, 128, 128, 128, 128, 128},
      {247, 192, 255, 128, 128, 128, 128, 128, 128, 128, 128},
      {240, 128, 255, 128, 128, 128, 128, 128, 128, 128, 128}},
     {{1, 134, 252, 255, 255, 128, 128, 128, 128, 128, 128},
      {213, 62, 250, 255, 255, 128, 128, 128, 128, 128, 128},
      {55, 93, 255, 128, 128, 128, 128, 128, 128, 128, 128}},
     {{128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128},
      {128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128},
      {128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128}}},
    {{{202, 24, 213, 235, 186, 191, 220, 160, 240, 175, 255},
      {126, 38, 182, 232, 169, 184, 228, 174, 255, 187, 128},
      {61, 46, 138, 219, 151, 178, 240, 170, 255, 216, 128}},
     {{1, 112, 230, 250, 199, 191, 247, 159, 255, 255, 128},
      {166, 109, 228, 252, 211, 215, 255, 174, 128, 128, 128},
      {39, 77, 162, 232, 172, 180, 245, 178, 255, 255, 128}},
     {{1, 52, 220, 246, 198, 199, 249, 220, 255, 255, 128},
      {124, 74, 191, 243, 183, 193, 250, 221, 255, 255, 128},
      {24, 71, 130, 219, 154, 170, 243, 182, 255, 255, 128}},
     {{1, 182, 225, 249, 219, 240, 255, 224, 128, 128, 128},
      {149, 150, 226, 252, 216, 205, 255, 171, 128, 128, 128},
      {28, 108, 170, 242, 183, 194, 254, 223, 255, 255, 128}},
     {{1, 81, 230, 252, 204, 203, 255, 192, 128, 128, 128},
      {123, 102, 209, 247, 188, 196, 255, 233, 128, 128, 128},
      {20, 95, 153, 243, 164, 173, 255, 203, 128, 128, 128}},
     {{1, 222, 248, 255, 216, 213, 128, 128, 128, 128, 128},
      {168, 175, 246, 252, 235, 205, 255, 255, 128, 128, 128},
      {47, 116, 215, 255, 211, 212, 255, 255, 128, 128, 128}},
     {{1, 121, 236, 253, 212, 214, 255, 255, 128, 128, 128},
      {141, 84, 213, 252, 201, 202, 255, 219, 128, 128, 128},
      {42, 80, 160, 240, 162, 185, 255, 205, 128, 128, 128}},
     {{1, 1, 255, 128, 128, 128, 128, 128, 128, 128, 128},
      {244, 1, 255, 128, 128, 128, 128, 128, 128, 128, 128},
      {238, 1, 255, 128, 128, 128, 128, 128, 128, 128, 128}}}};

// Shaped like COEFF_PROBS, entry for entry. In VP8 each value is the probability that the frame
// header leaves the matching coefficient probability as it was, so 255 marks entries that hardly
// ever change. Both tables must keep the same index order, or updates would land on the wrong
// node.
const uint8_t COEFF_UPDATE_PROBS[4][8][3][11] = {
    {{{255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}},
     {{176, 246, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {223, 241, 252, 255, 255, 255, 255, 255, 255, 255, 255},
      {249, 253, 253, 255, 255, 255, 255, 255, 255, 255, 255}},
     {{255, 244, 252, 255, 255, 255, 255, 255, 255, 255, 255},
      {234, 254, 254, 255, 255, 255, 255, 255, 255, 255, 255},
      {253, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}},
     {{255, 246, 254, 255, 255, 255, 255, 255, 255, 255, 255},
      {239, 253, 254, 255, 255, 255, 255, 255, 255, 255, 255},
      {254, 255, 254, 255, 255, 255, 255, 255, 255, 255, 255}},
     {{255, 248, 254, 255, 255, 255, 255, 255, 255, 255, 255},
      {251, 255, 254, 255, 255, 255, 255, 255, 255, 255, 255},
      {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}},
     {{255, 253, 254, 255, 255, 255, 255, 255, 255, 255, 255},
      {251, 254, 254, 255, 255, 255, 255, 255, 255, 255, 255},
      {254, 255, 254, 255, 255, 255, 255, 255, 255, 255, 255}},
     {{255, 254, 253, 255, 254, 255, 255, 255, 255, 255, 255},
      {250, 255, 254, 255, 254, 255, 255, 255, 255, 255, 255},
      {254, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}},
     {{255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}}},
    {{{217, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {225, 252, 241, 253, 255, 255, 254, 255, 255, 255, 255},
      {234, 250, 241, 250, 253, 255, 253, 254, 255, 255, 255}},
     {{255, 254, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {223, 254, 254, 255, 255, 255, 255, 255, 255, 255, 255},
      {238, 253, 254, 254, 255, 255, 255, 255, 255, 255, 255}},
     {{255, 248, 254, 255, 255, 255, 255, 255, 255, 255, 255},
      {249, 254, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}},
     {{255, 253, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {247, 254, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}},
     {{255, 253, 254, 255, 255, 255, 255, 255, 255, 255, 255},
      {252, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}},
     {{255, 254, 254, 255, 255, 255, 255, 255, 255, 255, 255},
      {253, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}},
     {{255, 254, 253, 255, 255, 255, 255, 255, 255, 255, 255},
      {250, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {254, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}},
     {{255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}}},
    {{{186, 251, 250, 255, 255, 255, 255, 255, 255, 255, 255},
      {234, 251, 244, 254, 255, 255, 255, 255, 255, 255, 255},
      {251, 251, 243, 253, 254, 255, 254, 255, 255, 255, 255}},
     {{255, 253, 254, 255, 255, 255, 255, 255, 255, 255, 255},
      {236, 253, 254, 255, 255, 255, 255, 255, 255, 255, 255},
      {251, 253, 253, 254, 254, 255, 255, 255, 255, 255, 255}},
     {{255, 254, 254, 255, 255, 255, 255, 255, 255, 255, 255},
      {254, 254, 254, 255, 255, 255, 255, 255, 255, 255, 255},
      {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}},
     {{255, 254, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {254, 254, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {254, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}},
     {{255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {254, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}},
     {{255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}},
     {{255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}},
     {{255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}}},
    {{{248, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {250, 254, 252, 254, 255, 255, 255, 255, 255, 255, 255},
      {248, 254, 249, 253, 255, 255, 255, 255, 255, 255, 255}},
     {{255, 253, 253, 255, 255, 255, 255, 255, 255, 255, 255},
      {246, 253, 253, 255, 255, 255, 255, 255, 255, 255, 255},
      {252, 254, 251, 254, 254, 255, 255, 255, 255, 255, 255}},
     {{255, 254, 252, 255, 255, 255, 255, 255, 255, 255, 255},
      {248, 254, 253, 255, 255, 255, 255, 255, 255, 255, 255},
      {253, 255, 254, 254, 255, 255, 255, 255, 255, 255, 255}},
     {{255, 251, 254, 255, 255, 255, 255, 255, 255, 255, 255},
      {245, 251, 254, 255, 255, 255, 255, 255, 255, 255, 255},
      {253, 253, 254, 255, 255, 255, 255, 255, 255, 255, 255}},
     {{255, 251, 253, 255, 255, 255, 255, 255, 255, 255, 255},
      {252, 253, 254, 255, 255, 255, 255, 255, 255, 255, 255},
      {255, 254, 255, 255, 255, 255, 255, 255, 255, 255, 255}},
     {{255, 252, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {249, 255, 254, 255, 255, 255, 255, 255, 255, 255, 255},
      {255, 255, 254, 255, 255, 255, 255, 255, 255, 255, 255}},
     {{255, 255, 253, 255, 255, 255, 255, 255, 255, 255, 255},
      {250, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}},
     {{255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {254, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}}}};

// Indexed [above mode][left mode], modes in the decoder's numbering.
const uint8_t BMODE_PROBS[NUM_BMODES][NUM_BMODES][NUM_BMODES - 1] = {
    {{231, 120, 48, 89, 115, 113, 120, 152, 112}, {152, 179, 64, 126, 170, 118, 46, 70, 95},
     {175, 69, 143, 80, 85, 82, 72, 155, 103},    {56, 58, 10, 171, 218, 189, 17, 13, 152},
     {114, 26, 17, 163, 44, 195, 21, 10, 173},    {121, 24, 80, 195, 26, 62, 44, 64, 85},
     {144, 71, 10, 38, 171, 213, 144, 34, 26},    {170, 46, 55, 19, 136, 160, 33, 206, 71},
     {63, 20, 8, 114, 114, 208, 12, 9, 226},      {81, 40, 11, 96, 182, 84, 29, 16, 36}},
    {{134, 183, 89, 137, 98, 101, 106, 165, 148}, {72, 187, 100, 130, 157, 111, 32, 75, 80},
     {66, 102, 167, 99, 74, 62, 40, 234, 128},    {41, 53, 9, 178, 241, 141, 26, 8, 107},
     {74, 43, 26, 146, 73, 166, 49, 23, 157},     {65, 38, 105, 160, 51, 52, 31, 115, 128},
     {104, 79, 12, 27, 217, 255, 87, 17, 7},      {87, 68, 71, 44, 114, 51, 15, 186, 23},
     {47, 41, 14, 110, 182, 183, 21, 17, 194},    {66, 45, 25, 102, 197, 189, 23, 18, 22}},
    {{88, 88, 147, 150, 42, 46, 45, 196, 205},    {43, 97, 183, 117, 85, 38, 35, 179, 61},
     {39, 53, 200, 87, 26, 21, 43, 232, 171},     {56, 34, 51, 104, 114, 102, 29, 93, 77},
     {39, 28, 85, 171, 58, 165, 90, 98, 64},      {34, 22, 116, 206, 23, 34, 43, 166, 73},
     {107, 54, 32, 26, 51, 1, 81, 43, 31},        {68, 25, 106, 22, 64, 171, 36, 225, 114},
     {34, 19, 21, 102, 132, 188, 16, 76, 124},    {62, 18, 78, 95, 85, 57, 50, 48, 51}},
    {{193, 101, 35, 159, 215, 111, 89, 46, 111},  {60, 148, 31, 172, 219, 228, 21, 18, 111},
     {112, 113, 77, 85, 179, 255, 38, 120, 114},  {40, 42, 1, 196, 245, 209, 10, 25, 109},
     {88, 43, 29, 140, 166, 213, 37, 43, 154},    {61, 63, 30, 155, 67, 45, 68, 1, 209},
     {100, 80, 8, 43, 154, 1, 51, 26, 71},        {142, 78, 78, 16, 255, 128, 34, 197, 171},
     {41, 40, 5, 102, 211, 183, 4, 1, 221},       {51, 50, 17, 168, 209, 192, 23, 25, 82}},
    {{138, 31, 36, 171, 27, 166, 38, 44, 229},    {67, 87, 58, 169, 82, 115, 26, 59, 179},
     {63, 59, 90, 180, 59, 166, 93, 73, 154},     {40, 40, 21, 116, 143, 209, 34, 39, 175},
     {47, 15, 16, 183, 34, 223, 49, 45, 183},     {46, 17, 33, 183, 6, 98, 15, 32, 183},
     {57, 46, 22, 24, 128, 1, 54, 17, 37},        {65, 32, 73, 115, 28, 128, 23, 128, 205},
     {40, 3, 9, 115, 51, 192, 18, 6, 223},        {87, 37, 9, 115, 59, 77, 64, 21, 47}},
    {{104, 55, 44, 218, 9, 54, 53, 130, 226},     {64, 90, 70, 205, 40, 41, 23, 26, 57},
     {54, 57, 112, 184, 5, 41, 38, 166, 213},     {30, 34, 26, 133, 152, 116, 10, 32, 134},
     {39, 19, 53, 221, 26, 114, 32, 73, 255},     {31, 9, 65, 234, 2, 15, 1, 118, 73},
     {75, 32, 12, 51, 192, 255, 160, 43, 51},     {88, 31, 35, 67, 102, 85, 55, 186, 85},
     {56, 21, 23, 111, 59, 205, 45, 37, 192},     {55, 38, 70, 124, 73, 102, 1, 34, 98}},
    {{125, 98, 42, 88, 104, 85, 117, 175, 82},    {95, 84, 53, 89, 128, 100, 113, 101, 45},
     {75, 79, 123, 47, 51, 128, 81, 171, 1},      {57, 17, 5, 71, 102, 57, 53, 41, 49},
     {38, 33, 13, 121, 57, 73, 26, 1, 85},        {41, 10, 67, 138, 77, 110, 90, 47, 114},
     {115, 21, 2, 10, 102, 255, 166, 23, 6},      {101, 29, 16, 10, 85, 128, 101, 196, 26},
     {57, 18, 10, 102, 102, 213, 34, 20, 43},     {117, 20, 15, 36, 163, 128, 68, 1, 26}},
    {{102, 61, 71, 37, 34, 53, 31, 243, 192},     {69, 60, 71, 38, 73, 119, 28, 222, 37},
     {68, 45, 128, 34, 1, 47, 11, 245, 171},      {62, 17, 19, 70, 146, 85, 55, 62, 70},
     {37, 43, 37, 154, 100, 163, 85, 160, 1},     {63, 9, 92, 136, 28, 64, 32, 201, 85},
     {75, 15, 9, 9, 64, 255, 184, 119, 16},       {86, 6, 28, 5, 64, 255, 25, 248, 1},
     {56, 8, 17, 132, 137, 255, 55, 116, 128},    {58, 15, 20, 82, 135, 57, 26, 121, 40}},
    {{164, 50, 31, 137, 154, 133, 25, 35, 218},   {51, 103, 44, 131, 131, 123, 31, 6, 158},
     {86, 40, 64, 135, 148, 224, 45, 183, 128},   {22, 26, 17, 131, 240, 154, 14, 1, 209},
     {45, 16, 21, 91, 64, 222, 7, 1, 197},        {56, 21, 39, 155, 60, 138, 23, 102, 213},
     {83, 12, 13, 54, 192, 255, 68, 47, 28},      {85, 26, 85, 85, 128, 128, 32, 146, 171},
     {18, 11, 7, 63, 144, 171, 4, 4, 246},        {35, 27, 10, 146, 174, 171, 12, 26, 128}},
    {{190, 80, 35, 99, 180, 80, 126, 54, 45},     {85, 126, 47, 87, 176, 51, 41, 20, 32},
     {101, 75, 128, 139, 118, 146, 116, 128, 85}, {56, 41, 15, 176, 236, 85, 37, 9, 62},
     {71, 30, 17, 119, 118, 255, 17, 18, 138},    {101, 38, 60, 138, 55, 70, 43, 26, 142},
     {146, 36, 19, 30, 171, 255, 97, 27, 20},     {138, 45, 61, 62, 219, 1, 81, 188, 64},
     {32, 41, 20, 117, 151, 142, 20, 21, 163},    {112, 19, 12, 61, 195, 128, 48, 4, 24}}};

// Node i's children at 2i and 2i + 1; leaves are negated mode numbers.
const int8_t BMODE_TREE[18] = {-B_DC, 1, -B_TM, 2, -B_VE, 3, 4, 6, -B_HE, 5,
                               -B_RD, -B_VR, -B_LD, 7, -B_VL, 8, -B_HD, -B_HU};

// Step sizes for DC coefficients by quantiser index 0 to 127, read through the clamping in
// dequant_factors. They grow from 4 to 157 and repeat in places (indices 6 and 7 both give 10), so
// an index cannot be recovered from a step.
const uint16_t DC_TABLE[128] = {
    4,   5,   6,   7,   8,   9,   10,  10,  11,  12,  13,  14,  15,  16,  17,  17,  18,  19,  20,  20,  21,  21,
    22,  22,  23,  23,  24,  25,  25,  26,  27,  28,  29,  30,  31,  32,  33,  34,  35,  36,  37,  37,  38,  39,
    40,  41,  42,  43,  44,  45,  46,  46,  47,  48,  49,  50,  51,  52,  53,  54,  55,  56,  57,  58,  59,  60,
    61,  62,  63,  64,  65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,  76,  76,  77,  78,  79,  80,  81,
    82,  83,  84,  85,  86,  87,  88,  89,  91,  93,  95,  96,  98,  100, 101, 102, 104, 106, 108, 110, 112, 114,
    116, 118, 122, 124, 126, 128, 130, 132, 134, 136, 138, 140, 143, 145, 148, 151, 154, 157};

const uint16_t AC_TABLE[128] = {
    4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,  15,  16,  17,  18,  19,  20,  21,  22,  23,  24,  25,
    26,  27,  28,  29,  30,  31,  32,  33,  34,  35,  36,  37,  38,  39,  40,  41,  42,  43,  44,  45,  46,  47,
    48,  49,  50,  51,  52,  53,  54,  55,  56,  57,  58,  60,  62,  64,  66,  68,  70,  72,  74,  76,  78,  80,
    82,  84,  86,  88,  90,  92,  94,  96,  98,  100, 102, 104, 106, 108, 110, 112, 114, 116, 119, 122, 125, 128,
    131, 134, 137, 140, 143, 146, 149, 152, 155, 158, 161, 164, 167, 170, 173, 177, 181, 185, 189, 193, 197, 201,
    205, 209, 213, 217, 221, 225, 229, 234, 239, 245, 249, 254, 259, 264, 269, 274, 279, 284};

// Scan order: entry n is the natural (row by row) position of the n-th coefficient in the stream,
// so ZIGZAG[2] = 4 is the first coefficient of the second row. SCAN_OF is its inverse and must
// change with it.
const uint8_t ZIGZAG[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
// Probability band of each scan position. The 17th entry exists because read_block looks up
// BANDS[n + 1] after a coefficient at n = 15; the row chosen then is not used, as the loop ends.
const uint8_t BANDS[17] = {0, 1, 2, 3, 6, 4, 5, 6, 6, 6, 6, 6, 6, 6, 6, 7, 0};
// Probabilities of the extra bits of the four large-value categories, highest bit first, each row
// ended by 0. The number of entries before the 0 is the number of extra bits: 3, 4, 5 and 11.
const uint8_t CAT_PROBS[4][12] = {{173, 148, 140, 0},
                                  {176, 155, 140, 135, 0},
                                  {180, 157, 141, 134, 130, 0},
                                  {254, 254, 243, 230, 196, 177, 153, 140, 133, 130, 129, 0}};

// Codes below 16: three-tap average around E[c]; 16 and above: two-tap of E[c - 16], E[c - 15].
// DC and TM index the extra candidates 31 and 32..47.
const uint8_t MODE_CODES[NUM_BMODES][16] = {
    {31, 31, 31, 31, 31, 31, 31, 31, 31, 31, 31, 31, 31, 31, 31, 31},
    {32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47},
    {6, 7, 8, 9, 6, 7, 8, 9, 6, 7, 8, 9, 6, 7, 8, 9},
    {4, 4, 4, 4, 3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1},
    {5, 6, 7, 8, 4, 5, 6, 7, 3, 4, 5, 6, 2, 3, 4, 5},
    {21, 22, 23, 24, 5, 6, 7, 8, 4, 21, 22, 23, 3, 5, 6, 7},
    {7, 8, 9, 10, 8, 9, 10, 11, 9, 10, 11, 12, 10, 11, 12, 13},
    {22, 23, 24, 25, 7, 8, 9, 10, 23, 24, 25, 11, 8, 9, 10, 12},
    {20, 5, 6, 7, 19, 4, 20, 5, 18, 3, 19, 4, 17, 2, 18, 3},
    {19, 3, 18, 2, 18, 2, 17, 1, 17, 1, 16, 16, 16, 16, 16, 16}};

// Decodes one block from scan position n and stores dequantised values in natural order. The
// result is the position where the end of the block was read, which is the starting n for an empty
// block, or 16 when the scan runs to its end. Zero coefficients are not written, so out has to
// arrive cleared. ctx selects the probabilities of the first coefficient only; afterwards the
// context follows from the value just read: 0 after a zero, 1 after a one, 2 after anything
// larger.
int read_block(BoolDecoder& br, const uint8_t (*probs)[3][11], int ctx, int dc, int ac, int n, int16_t* out) {
    const uint8_t* p = probs[BANDS[n]][ctx];
    for (; n < 16; ++n) {
        if (!br.bit(p[0])) return n;
        // After a zero the end-of-block bit is not read again, because an encoder would have ended
        // the block before the zero; just the zero test of the next position follows. A run of
        // zeros that reaches position 16 ends the block.
        while (!br.bit(p[1])) {
            if (++n == 16) return 16;
            p = probs[BANDS[n]][0];
        }
        int v;
        if (!br.bit(p[2])) {
            v = 1;
            p = probs[BANDS[n + 1]][1];
        } else {
            // Small values have leaves of their own: 2, then 3 or 4, then 5 or 6 with one extra
            // bit and 7 to 10 with two. Larger values fall into one of the four categories.
            if (!br.bit(p[3])) {
                v = !br.bit(p[4]) ? 2 : 3 + br.bit(p[5]);
            } else if (!br.bit(p[6])) {
                if (!br.bit(p[7])) v = 5 + br.bit(159);
                else {
                    v = 7 + 2 * br.bit(165);
                    v += br.bit(145);
                }
            } else {
                // Two bits choose the category, and p[9 + b1] makes the second depend on the
                // first. The bases 3 + (8 << cat) are 11, 19, 35 and 67, each following on from
                // the end of the range before: category 1 with the extra bits 0101 gives 5 + 19 =
                // 24.
                const int b1 = br.bit(p[8]);
                const int b0 = br.bit(p[9 + b1]);
                const int cat = 2 * b1 + b0;
                v = 0;
                for (const uint8_t* t = CAT_PROBS[cat]; *t; ++t) v += v + br.bit(*t);
                v += 3 + (8 << cat);
            }
            p = probs[BANDS[n + 1]][2];
        }
        const int s = br.bit(128) ? -v : v;
        // A damaged stream can make the product exceed 16 bits (2114 * 284 = 600376); the casts
        // through unsigned types keep the low 16 bits in a defined way.
        out[ZIGZAG[n]] = int16_t(uint16_t(uint32_t(s * (n > 0 ? ac : dc))));
    }
    return 16;
}

// --- prediction -------------------------------------------------------------------------------

static void fill(uint8_t* dst, int size, int v) {
    for (int j = 0; j < size; j++) std::memset(dst + j * BPS, v, size_t(size));
}

// Predicts a square block in place from the row above dst and the column to its left, so both must
// be filled first, as load_borders does. has_top and has_left matter only to the DC branch; the
// other modes read the border pixels whatever the flags say, which is why edges outside the
// picture are given fixed values.
static void predict_block(uint8_t* dst, int size, int mode, bool has_top, bool has_left) {
    const uint8_t* top = dst - BPS;
    if (mode == V_PRED) {
        for (int j = 0; j < size; j++) std::memcpy(dst + j * BPS, top, size_t(size));
    } else if (mode == H_PRED) {
        for (int j = 0; j < size; j++) std::memset(dst + j * BPS, dst[j * BPS - 1], size_t(size));
    } else if (mode == TM_PRED) {
        // Each pixel is top + left - corner, the gradient carried on from the edges, so it can
        // leave 0 to 255 and needs clip8: top 250, left 20 and corner 10 make 260, stored as 255.
        const int tl = top[-1];
        for (int j = 0; j < size; j++) {
            const int d = dst[j * BPS - 1] - tl;
            for (int i = 0; i < size; i++) dst[j * BPS + i] = clip8(top[i] + d);
        }
    } else {
        // shift is log2 of size. With both edges, 2 * size samples are averaged, hence the extra
        // bit and the rounding term of size: a 16-pixel block with 100 above and 50 at the left
        // sums to 2400, and (2400 + 16) >> 5 = 75. With one edge its size samples are averaged
        // alone, and with none the value stays 128.
        const int shift = size == 16 ? 4 : 3;
        int sum = 0;
        if (has_top)
            for (int i = 0; i < size; i++) sum += top[i];
        if (has_left)
            for (int j = 0; j < size; j++) sum += dst[j * BPS - 1];
        int v = 128;
        if (has_top && has_left) v = (sum + size) >> (shift + 1);
        else if (has_top || has_left) v = (sum + size / 2) >> shift;
        fill(dst, size, v);
    }
}

void predict_luma16(uint8_t* dst, int mode, bool has_top, bool has_left) {
    predict_block(dst, 16, mode, has_top, has_left);
}

void predict_chroma8(uint8_t* dst, int mode, bool has_top, bool has_left) {
    predict_block(dst, 8, mode, has_top, has_left);
}

// Collects the 13 neighbours of a 4x4 block into one line that runs from the bottom left pixel up
// to the corner (e[5]) and on along the top to the fourth pixel beyond the block (e[13]). Both
// ends are doubled so that a three-tap average around e[1] or e[13] stays inside the array.
void edge_array(const uint8_t* dst, uint8_t* e) {
    e[0] = e[1] = dst[3 * BPS - 1];
    e[2] = dst[2 * BPS - 1];
    e[3] = dst[BPS - 1];
    e[4] = dst[-1];
    e[5] = dst[-BPS - 1];
    for (int i = 0; i < 8; i++) e[6 + i] = dst[-BPS + i];
    e[14] = e[13];
}

// Works from the edge line alone. DC and TM are computed directly, because their codes (31 and 32
// to 47) stand for candidates that e does not hold; the other modes look up one tap formula per
// pixel in MODE_CODES.
void predict_4x4(uint8_t* dst, int mode) {
    uint8_t e[15];
    edge_array(dst, e);
    const uint8_t* codes = MODE_CODES[mode];
    if (mode == B_DC) {
        const int v = (e[1] + e[2] + e[3] + e[4] + e[6] + e[7] + e[8] + e[9] + 4) >> 3;
        for (int j = 0; j < 4; j++) std::memset(dst + j * BPS, v, 4);
        return;
    }
    if (mode == B_TM) {
        // e[6 + i] is the pixel above column i, e[4 - j] the one left of row j, and e[5] the
        // corner.
        for (int j = 0; j < 4; j++)
            for (int i = 0; i < 4; i++) dst[j * BPS + i] = clip8(e[6 + i] + e[4 - j] - e[5]);
        return;
    }
    for (int k = 0; k < 16; k++) {
        // With e[5], e[6], e[7] = 10, 20, 40, code 6 gives (10 + 40 + 40 + 2) >> 2 = 23 and code
        // 21 gives (10 + 20 + 1) >> 1 = 15.
        const int c = codes[k];
        dst[(k >> 2) * BPS + (k & 3)] = uint8_t(c < 16 ? (e[c - 1] + 2 * e[c] + e[c + 1] + 2) >> 2
                                                       : (e[c - 16] + e[c - 15] + 1) >> 1);
    }
}

// --- transforms -------------------------------------------------------------------------------

// Damaged streams can push the products past 32 bits: they wrap as 32-bit machine arithmetic
// does, without undefined behaviour.
static inline int mul1(int a) { return (int32_t(uint32_t(a) * 20091u) >> 16) + a; }
// About 0.541 * a, where mul1 gives about 1.307 * a: the two constants of the 4-point inverse
// transform in 1/65536 units. For a = 100 they give 54 and 130, rounded down.
static inline int mul2(int a) { return int32_t(uint32_t(a) * 35468u) >> 16; }

// Two passes of the same four-point butterfly: the first runs down the columns and writes its
// results transposed, so the second can use the same index pattern and yield picture rows. In
// both, a and b combine the even coefficients and c and d the odd ones. The result is added to the
// prediction already in dst.
void idct_add_portable(const int16_t* in, uint8_t* dst) {
    int tmp[16];
    for (int i = 0; i < 4; i++) {
        const int a = in[i] + in[8 + i];
        const int b = in[i] - in[8 + i];
        const int c = mul2(in[4 + i]) - mul1(in[12 + i]);
        const int d = mul1(in[4 + i]) + mul2(in[12 + i]);
        tmp[4 * i + 0] = a + d;
        tmp[4 * i + 1] = b + c;
        tmp[4 * i + 2] = b - c;
        tmp[4 * i + 3] = a - d;
    }
    for (int i = 0; i < 4; i++) {
        // The rounding 4 is added once, to the term that reaches all four outputs, ahead of the
        // shift by 3. With only in[0] = 80 set, every pixel rises by 84 >> 3 = 10.
        const int dc = tmp[i] + 4;
        const int a = dc + tmp[8 + i];
        const int b = dc - tmp[8 + i];
        const int c = mul2(tmp[4 + i]) - mul1(tmp[12 + i]);
        const int d = mul1(tmp[4 + i]) + mul2(tmp[12 + i]);
        uint8_t* row = dst + i * BPS;
        row[0] = clip8(row[0] + ((a + d) >> 3));
        row[1] = clip8(row[1] + ((b + c) >> 3));
        row[2] = clip8(row[2] + ((b - c) >> 3));
        row[3] = clip8(row[3] + ((a - d) >> 3));
    }
}

#if ZEM_VP8_SSE2
namespace {

// 1 + 20091 / 65536 and 35468 / 65536 of 16-bit lanes, rounded down as the 32-bit forms are.
inline __m128i mul1_16(__m128i x) { return _mm_add_epi16(_mm_mulhi_epi16(x, _mm_set1_epi16(20091)), x); }
// 35468 does not fit a signed 16-bit lane, so the multiplier is taken 65536 smaller and x is added
// back: x * (35468 - 65536) / 65536 + x is the same product.
inline __m128i mul2_16(__m128i x) { return _mm_add_epi16(_mm_mulhi_epi16(x, _mm_set1_epi16(int16_t(35468 - 65536))), x); }

// Columns of four 4-lane vectors into rows (in the low lanes: row 0 of lo, row 1 of lo's top half,
// row 2 of hi, row 3 of hi's top half).
inline void transpose4(__m128i t0, __m128i t1, __m128i t2, __m128i t3, __m128i& lo, __m128i& hi) {
    const __m128i x01 = _mm_unpacklo_epi16(t0, t1), x23 = _mm_unpacklo_epi16(t2, t3);
    lo = _mm_unpacklo_epi32(x01, x23);
    hi = _mm_unpackhi_epi32(x01, x23);
}

}  // namespace

void idct_add_sse2(const int16_t* in, uint8_t* dst) {
    const __m128i in0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i in1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8));
    // Within +-2047 no step leaves 16 bits; larger values (damaged streams) wrap as 32-bit
    // arithmetic does, which the portable form computes.
    const __m128i high = _mm_set1_epi16(2047), low = _mm_set1_epi16(-2047);
    const __m128i out = _mm_or_si128(_mm_or_si128(_mm_cmpgt_epi16(in0, high), _mm_cmpgt_epi16(in1, high)),
                                     _mm_or_si128(_mm_cmplt_epi16(in0, low), _mm_cmplt_epi16(in1, low)));
    if (_mm_movemask_epi8(out)) {
        idct_add_portable(in, dst);
        return;
    }
    // Rows 1 and 3 are shifted down because the work is done in the low four lanes; what remains
    // in the upper halves is dropped by the first unpacks in transpose4.
    const __m128i r0 = in0, r1 = _mm_srli_si128(in0, 8), r2 = in1, r3 = _mm_srli_si128(in1, 8);
    __m128i a = _mm_add_epi16(r0, r2), b = _mm_sub_epi16(r0, r2);
    __m128i c = _mm_sub_epi16(mul2_16(r1), mul1_16(r3)), d = _mm_add_epi16(mul1_16(r1), mul2_16(r3));
    __m128i lo, hi;
    transpose4(_mm_add_epi16(a, d), _mm_add_epi16(b, c), _mm_sub_epi16(b, c), _mm_sub_epi16(a, d), lo, hi);
    // Rounding goes to v0 alone, as with dc in the portable form; v1 is cut from lo itself and so
    // stays free of it.
    const __m128i v0 = _mm_add_epi16(lo, _mm_set1_epi16(4)), v1 = _mm_srli_si128(lo, 8);
    const __m128i v2 = hi, v3 = _mm_srli_si128(hi, 8);
    a = _mm_add_epi16(v0, v2);
    b = _mm_sub_epi16(v0, v2);
    c = _mm_sub_epi16(mul2_16(v1), mul1_16(v3));
    d = _mm_add_epi16(mul1_16(v1), mul2_16(v3));
    transpose4(_mm_srai_epi16(_mm_add_epi16(a, d), 3), _mm_srai_epi16(_mm_add_epi16(b, c), 3),
               _mm_srai_epi16(_mm_sub_epi16(b, c), 3), _mm_srai_epi16(_mm_sub_epi16(a, d), 3), lo, hi);
    const __m128i zero = _mm_setzero_si128();
    // Two picture rows at a time: bytes are widened to 16 bits, the residual rows from lo or hi
    // are added, and packus clamps to 0 to 255 as clip8 does. Just 4 bytes per row are loaded and
    // stored, because the columns beside them belong to other blocks.
    for (int k = 0; k < 2; k++) {
        uint8_t* row = dst + 2 * k * BPS;
        uint32_t p0, p1;
        std::memcpy(&p0, row, 4);
        std::memcpy(&p1, row + BPS, 4);
        const __m128i px = _mm_unpacklo_epi8(_mm_unpacklo_epi32(_mm_cvtsi32_si128(int(p0)), _mm_cvtsi32_si128(int(p1))), zero);
        const __m128i sum = _mm_packus_epi16(_mm_add_epi16(px, k ? hi : lo), zero);
        p0 = uint32_t(_mm_cvtsi128_si32(sum));
        p1 = uint32_t(_mm_cvtsi128_si32(_mm_srli_si128(sum, 4)));
        std::memcpy(row, &p0, 4);
        std::memcpy(row + BPS, &p1, 4);
    }
}
#endif

void idct_add(const int16_t* in, uint8_t* dst) {
#if ZEM_VP8_SSE2
    idct_add_sse2(in, dst);
#else
    idct_add_portable(in, dst);
#endif
}

// The inverse transform for a block whose only coefficient is the DC: all 16 pixels move by the
// same rounded amount. Coefficients from -4 to 3 round to 0 and leave the block alone.
void add_dc_portable(int dc_coeff, uint8_t* dst) {
    const int dc = (dc_coeff + 4) >> 3;
    if (!dc) return;
    for (int j = 0; j < 4; j++)
        for (int i = 0; i < 4; i++) dst[j * BPS + i] = clip8(dst[j * BPS + i] + dc);
}

#if ZEM_VP8_SSE2
void add_dc_sse2(int dc_coeff, uint8_t* dst) {
    const int dc = (dc_coeff + 4) >> 3;
    if (!dc) return;
    // Saturating byte steps clamp as clip8 does.
    const __m128i step = _mm_set1_epi8(char(std::min(dc < 0 ? -dc : dc, 255)));
    for (int j = 0; j < 4; j++) {
        uint32_t row;
        std::memcpy(&row, dst + j * BPS, 4);
        const __m128i v = _mm_cvtsi32_si128(int(row));
        // step holds the magnitude, so the sign of dc decides between adding and subtracting.
        // Capping it at 255 loses nothing: a step of 255 already takes every pixel to 0 or 255.
        row = uint32_t(_mm_cvtsi128_si32(dc > 0 ? _mm_adds_epu8(v, step) : _mm_subs_epu8(v, step)));
        std::memcpy(dst + j * BPS, &row, 4);
    }
}
#endif

void add_dc(int dc_coeff, uint8_t* dst) {
#if ZEM_VP8_SSE2
    add_dc_sse2(dc_coeff, dst);
#else
    add_dc_portable(dc_coeff, dst);
#endif
}

// ORs the 15 AC coefficients together to find out if any is set. If none is, the flat add_dc gives
// the same pixels as the full transform at less cost: for in[0] = 80 both add (80 + 4) >> 3 = 10.
void add_residual(const int16_t* in, uint8_t* dst) {
    int ac = 0;
    for (int i = 1; i < 16; i++) ac |= in[i];
    if (ac) idct_add(in, dst);
    else add_dc(in[0], dst);
}

// Inverse Walsh-Hadamard transform of the 16 second-order coefficients. The results are the DC
// coefficients of 16 blocks stored one after another with 16 coefficients each, hence the stride
// of 16 in out (positions 0 to 240); the AC places between are not touched. It must run before
// add_residual looks at those blocks.
void iwht(const int16_t* in, int16_t* out) {
    int tmp[16];
    for (int i = 0; i < 4; i++) {
        const int a0 = in[i] + in[12 + i];
        const int a1 = in[4 + i] + in[8 + i];
        const int a2 = in[4 + i] - in[8 + i];
        const int a3 = in[i] - in[12 + i];
        tmp[i] = a0 + a1;
        tmp[8 + i] = a0 - a1;
        tmp[4 + i] = a3 + a2;
        tmp[12 + i] = a3 - a2;
    }
    for (int i = 0; i < 4; i++) {
        // As in the inverse DCT, the rounding term goes in once and reaches every output. A lone
        // in[0] = 16 gives (16 + 3) >> 3 = 2 for each of the 16 blocks.
        const int dc = tmp[i * 4] + 3;
        const int a0 = dc + tmp[i * 4 + 3];
        const int a1 = tmp[i * 4 + 1] + tmp[i * 4 + 2];
        const int a2 = tmp[i * 4 + 1] - tmp[i * 4 + 2];
        const int a3 = dc - tmp[i * 4 + 3];
        out[(i * 4 + 0) * 16] = int16_t(uint16_t(uint32_t((a0 + a1) >> 3)));
        out[(i * 4 + 1) * 16] = int16_t(uint16_t(uint32_t((a3 + a2) >> 3)));
        out[(i * 4 + 2) * 16] = int16_t(uint16_t(uint32_t((a0 - a1) >> 3)));
        out[(i * 4 + 3) * 16] = int16_t(uint16_t(uint32_t((a3 - a2) >> 3)));
    }
}

// Forward 4x4 transform of src minus pred, rows first and then columns. The factors 2217 and 5352
// are the 0.541 and 1.307 of the inverse in 1/4096 units. A flat difference of 10 gives 320 in the
// first entry of each tmp row and out[0] = (1280 + 7) >> 4 = 80, which add_dc turns back into 10.
void fdct_portable(const uint8_t* src, const uint8_t* pred, int16_t* out) {
    int tmp[16];
    for (int i = 0; i < 4; i++) {
        const int d0 = src[i * BPS + 0] - pred[i * BPS + 0];
        const int d1 = src[i * BPS + 1] - pred[i * BPS + 1];
        const int d2 = src[i * BPS + 2] - pred[i * BPS + 2];
        const int d3 = src[i * BPS + 3] - pred[i * BPS + 3];
        const int a0 = d0 + d3, a1 = d1 + d2, a2 = d1 - d2, a3 = d0 - d3;
        tmp[0 + i * 4] = (a0 + a1) * 8;
        tmp[1 + i * 4] = (a2 * 2217 + a3 * 5352 + 1812) >> 9;
        tmp[2 + i * 4] = (a0 - a1) * 8;
        tmp[3 + i * 4] = (a3 * 2217 - a2 * 5352 + 937) >> 9;
    }
    for (int i = 0; i < 4; i++) {
        const int a0 = tmp[0 + i] + tmp[12 + i];
        const int a1 = tmp[4 + i] + tmp[8 + i];
        const int a2 = tmp[4 + i] - tmp[8 + i];
        const int a3 = tmp[0 + i] - tmp[12 + i];
        out[0 + i] = int16_t((a0 + a1 + 7) >> 4);
        // The rounding constants and the extra 1 for a nonzero a3 shape the result, so fdct_sse2
        // has to repeat them exactly.
        out[4 + i] = int16_t(((a2 * 2217 + a3 * 5352 + 12000) >> 16) + (a3 != 0));
        out[8 + i] = int16_t((a0 - a1 + 7) >> 4);
        out[12 + i] = int16_t((a3 * 2217 - a2 * 5352 + 51000) >> 16);
    }
}

#if ZEM_VP8_SSE2
namespace {

// Four rows of a 4x4 block at BPS stride as 16-bit lanes, rows 0-1 in lo and rows 2-3 in hi.
inline void load_rows16(const uint8_t* p, __m128i& lo, __m128i& hi) {
    uint32_t r[4];
    for (int j = 0; j < 4; j++) std::memcpy(&r[j], p + j * BPS, 4);
    const __m128i zero = _mm_setzero_si128();
    lo = _mm_unpacklo_epi8(_mm_unpacklo_epi32(_mm_cvtsi32_si128(int(r[0])), _mm_cvtsi32_si128(int(r[1]))), zero);
    hi = _mm_unpacklo_epi8(_mm_unpacklo_epi32(_mm_cvtsi32_si128(int(r[2])), _mm_cvtsi32_si128(int(r[3]))), zero);
}

// A 4x4 block of 16-bit values, rows 0-1 in lo and 2-3 in hi, into its columns: 0-1 in lo,
// 2-3 in hi.
inline void transpose4x4(__m128i& lo, __m128i& hi) {
    const __m128i t0 = _mm_unpacklo_epi16(lo, hi), t1 = _mm_unpackhi_epi16(lo, hi);
    lo = _mm_unpacklo_epi16(t0, t1);
    hi = _mm_unpackhi_epi16(t0, t1);
}

// (x * k1 + y * k2 + bias) >> shift of 4 lanes, in 32 bits, back to 16-bit lanes.
inline __m128i madd_shift(__m128i x, __m128i y, int k1, int k2, int bias, int shift) {
    // madd multiplies neighbouring lanes and adds each pair, so x and y are interleaved and k
    // holds k1 and k2 in turn from the low lane up. The sums need 32 bits; after the shift they
    // fit 16 again, and the upper four lanes of the answer are zero.
    const __m128i k = _mm_set_epi16(int16_t(k2), int16_t(k1), int16_t(k2), int16_t(k1), int16_t(k2), int16_t(k1),
                                    int16_t(k2), int16_t(k1));
    const __m128i v = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(x, y), k), _mm_set1_epi32(bias));
    return _mm_packs_epi32(_mm_srai_epi32(v, shift), _mm_setzero_si128());
}

}  // namespace

// Every intermediate stays within 16 bits (differences of bytes), products within 32.
void fdct_sse2(const uint8_t* src, const uint8_t* pred, int16_t* out) {
    __m128i s0, s1, p0, p1;
    load_rows16(src, s0, s1);
    load_rows16(pred, p0, p1);
    __m128i lo = _mm_sub_epi16(s0, p0), hi = _mm_sub_epi16(s1, p1);
    transpose4x4(lo, hi);  // columns: lane i of column k is d[i][k]
    // From here on the low four lanes of c0 to c3 are the ones that count; the upper halves of c0
    // and c2 hold other columns, and the later unpacks ignore them.
    __m128i c0 = lo, c1 = _mm_srli_si128(lo, 8), c2 = hi, c3 = _mm_srli_si128(hi, 8);
    __m128i a0 = _mm_add_epi16(c0, c3), a1 = _mm_add_epi16(c1, c2);
    __m128i a2 = _mm_sub_epi16(c1, c2), a3 = _mm_sub_epi16(c0, c3);
    const __m128i t0 = _mm_slli_epi16(_mm_add_epi16(a0, a1), 3);
    const __m128i t1 = madd_shift(a2, a3, 2217, 5352, 1812, 9);
    const __m128i t2 = _mm_slli_epi16(_mm_sub_epi16(a0, a1), 3);
    const __m128i t3 = madd_shift(a3, a2, 2217, -5352, 937, 9);
    // Lane i of t_k is tmp[4i + k]; the second pass wants lane i of w_j to be tmp[4j + i].
    const __m128i x0 = _mm_unpacklo_epi16(t0, t1), x1 = _mm_unpacklo_epi16(t2, t3);
    lo = _mm_unpacklo_epi32(x0, x1);  // w0 | w1
    hi = _mm_unpackhi_epi32(x0, x1);  // w2 | w3
    c0 = lo;
    c1 = _mm_srli_si128(lo, 8);
    c2 = hi;
    c3 = _mm_srli_si128(hi, 8);
    a0 = _mm_add_epi16(c0, c3);
    a1 = _mm_add_epi16(c1, c2);
    a2 = _mm_sub_epi16(c1, c2);
    a3 = _mm_sub_epi16(c0, c3);
    const __m128i seven = _mm_set1_epi16(7);
    // Here the sum comes closest to the lane limit: a byte difference of 255 throughout gives 4 *
    // 8160 + 7 = 32647, still below 32767.
    const __m128i o0 = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(a0, a1), seven), 4);
    const __m128i o2 = _mm_srai_epi16(_mm_add_epi16(_mm_sub_epi16(a0, a1), seven), 4);
    // + (a3 != 0): add one, then take it back where a3 is zero (the compare gives -1 there).
    const __m128i o1 = _mm_add_epi16(_mm_add_epi16(madd_shift(a2, a3, 2217, 5352, 12000, 16), _mm_set1_epi16(1)),
                                     _mm_cmpeq_epi16(a3, _mm_setzero_si128()));
    const __m128i o3 = madd_shift(a3, a2, 2217, -5352, 51000, 16);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi64(o0, o1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpacklo_epi64(o2, o3));
}
#endif

void fdct(const uint8_t* src, const uint8_t* pred, int16_t* out) {
#if ZEM_VP8_SSE2
    fdct_sse2(src, pred, out);
#else
    fdct_portable(src, pred, out);
#endif
}

// Sum of squared differences of two blocks whose rows are both BPS bytes apart. The worst 16x16
// case, 256 * 255 * 255 = 16646400, is far from overflowing an int.
int sse_portable(const uint8_t* a, const uint8_t* b, int w, int h) {
    int s = 0;
    for (int j = 0; j < h; j++)
        for (int i = 0; i < w; i++) {
            const int d = a[j * BPS + i] - b[j * BPS + i];
            s += d * d;
        }
    return s;
}

// The same measure against a candidate stored as 16 consecutive bytes, the layout predictions_4x4
// writes; p >> 2 is the row and p & 3 the column.
int sse4x4_packed_portable(const uint8_t* a, const uint8_t* packed) {
    int s = 0;
    for (int p = 0; p < 16; p++) {
        const int d = a[(p >> 2) * BPS + (p & 3)] - packed[p];
        s += d * d;
    }
    return s;
}

#if ZEM_VP8_SSE2
namespace {

// Squares of the byte differences of a and b, summed in pairs into four 32-bit lanes.
inline __m128i squares16(__m128i a, __m128i b) {
    const __m128i zero = _mm_setzero_si128();
    // |a - b| in bytes, then widened: its square is the same and fits a 16-bit product sum.
    const __m128i d = _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
    const __m128i lo = _mm_unpacklo_epi8(d, zero), hi = _mm_unpackhi_epi8(d, zero);
    return _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi));
}

inline int sum32(__m128i v) {
    // Folds four lanes into one: 0x4E swaps the halves, 0xB1 the neighbours, and the lowest lane
    // then holds the total.
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
    return _mm_cvtsi128_si32(v);
}

inline __m128i load4x4(const uint8_t* p) {
    uint32_t r[4];
    for (int j = 0; j < 4; j++) std::memcpy(&r[j], p + j * BPS, 4);
    // _mm_set_epi32 takes the highest lane first, so row 0 ends up in the lowest bytes, the order
    // of a packed candidate.
    return _mm_set_epi32(int(r[3]), int(r[2]), int(r[1]), int(r[0]));
}

}  // namespace

// The width decides the path: 16 bytes per row, two rows of 8 joined in a register, or four rows
// of 4. The height must therefore be even for width 8 and a multiple of 4 for width 4, and a width
// other than 16 or 8 is treated as 4.
int sse_sse2(const uint8_t* a, const uint8_t* b, int w, int h) {
    __m128i acc = _mm_setzero_si128();
    if (w == 16) {
        for (int j = 0; j < h; j++)
            acc = _mm_add_epi32(acc, squares16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + j * BPS)),
                                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + j * BPS))));
    } else if (w == 8) {
        for (int j = 0; j < h; j += 2) {
            const __m128i x = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + j * BPS)),
                                                 _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + (j + 1) * BPS)));
            const __m128i y = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + j * BPS)),
                                                 _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + (j + 1) * BPS)));
            acc = _mm_add_epi32(acc, squares16(x, y));
        }
    } else {
        for (int j = 0; j < h; j += 4) acc = _mm_add_epi32(acc, squares16(load4x4(a + j * BPS), load4x4(b + j * BPS)));
    }
    return sum32(acc);
}
#endif

int sse(const uint8_t* a, const uint8_t* b, int w, int h) {
#if ZEM_VP8_SSE2
    return sse_sse2(a, b, w, h);
#else
    return sse_portable(a, b, w, h);
#endif
}

int sse4x4_packed(const uint8_t* a, const uint8_t* packed) {
#if ZEM_VP8_SSE2
    return sum32(squares16(load4x4(a), _mm_loadu_si128(reinterpret_cast<const __m128i*>(packed))));
#else
    return sse4x4_packed_portable(a, packed);
#endif
}

// Quantises in scan order and leaves in coeffs the values a decoder would rebuild, so the inverse
// transform can run on them directly. Positions below first get level 0 but keep their
// coefficient. The result is the scan position of the last nonzero level, or -1 when all are zero.
int quantize_block_portable(int16_t* coeffs, int16_t* levels, const QEntry& dc, const QEntry& ac, int first) {
    int last = -1;
    for (int n = 0; n < 16; n++) {
        const int pos = ZIGZAG[n];
        if (n < first) {
            levels[pos] = 0;
            continue;
        }
        const QEntry& q = n == 0 ? dc : ac;
        const int c = coeffs[pos];
        const int m = c < 0 ? -c : c;
        if (m < q.zthresh) {
            levels[pos] = 0;
            coeffs[pos] = 0;
            continue;
        }
        // Division by the step done as a multiplication: iq is the inverse step in 1/131072 units
        // and bias the rounding share. With q 10, iq 13107 and bias 65536, m = 47 gives 681565 >>
        // 17 = 5 and the coefficient becomes 50. The product is formed in 64 bits, as large
        // inverse steps would overflow 32, and 2047 caps the level.
        int level = std::min(int((int64_t(m) * q.iq + q.bias) >> 17), 2047);
        if (c < 0) level = -level;
        levels[pos] = int16_t(level);
        coeffs[pos] = int16_t(level * q.q);
        if (level) last = n;
    }
    return last;
}

#if ZEM_VP8_SSE2
namespace {

// Scan position of each natural position.
constexpr uint8_t SCAN_OF[16] = {0, 1, 5, 6, 2, 4, 7, 12, 3, 8, 11, 13, 9, 10, 14, 15};

// Products of magnitude and inverse step (exact in 32 bits: both fit 16 unsigned bits) plus the
// bias, shifted: the levels of 4 lanes, 0 below the threshold.
inline __m128i levels4(__m128i product, __m128i m32, __m128i bias, __m128i zthresh) {
    // The shift is a logical one because 32768 * 65535 is just under 2^31 and the bias can carry
    // the sum over it.
    const __m128i v = _mm_srli_epi32(_mm_add_epi32(product, bias), 17);
    return _mm_andnot_si128(_mm_cmplt_epi32(m32, zthresh), v);
}

}  // namespace

// Handles eight coefficients at a time in natural order; the last loop alone turns positions into
// scan order. Lane 0 of the first half carries the DC factors and the other lanes the AC ones.
// Lane 0 is also the one place that can be held out, so first is expected to be 0 or 1.
int quantize_block_sse2(int16_t* coeffs, int16_t* levels, const QEntry& dc, const QEntry& ac, int first) {
    const __m128i zero = _mm_setzero_si128();
    auto lanes = [&](int d, int a) { return _mm_set_epi32(a, a, a, d); };
    // The casts keep the low 16 bits, and _mm_mulhi_epu16 reads them as unsigned again, so inverse
    // steps up to 65535 come through exactly.
    const __m128i iq = _mm_set_epi16(int16_t(ac.iq), int16_t(ac.iq), int16_t(ac.iq), int16_t(ac.iq), int16_t(ac.iq),
                                     int16_t(ac.iq), int16_t(ac.iq), int16_t(dc.iq));
    const __m128i q = _mm_set_epi16(int16_t(ac.q), int16_t(ac.q), int16_t(ac.q), int16_t(ac.q), int16_t(ac.q),
                                    int16_t(ac.q), int16_t(ac.q), int16_t(dc.q));
    const __m128i iq_ac = _mm_set1_epi16(int16_t(ac.iq)), q_ac = _mm_set1_epi16(int16_t(ac.q));
    const __m128i bias0 = lanes(dc.bias, ac.bias), bias = _mm_set1_epi32(ac.bias);
    const __m128i z0 = lanes(dc.zthresh, ac.zthresh), z = _mm_set1_epi32(ac.zthresh);
    __m128i out[2];
    uint32_t nonzero = 0;
    for (int h = 0; h < 2; h++) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coeffs + 8 * h));
        const __m128i sign = _mm_srai_epi16(c, 15);
        // |c| as an unsigned 16-bit value (-32768 gives 32768).
        const __m128i m = _mm_sub_epi16(_mm_xor_si128(c, sign), sign);
        const __m128i k = h ? iq_ac : iq;
        const __m128i lo = _mm_mullo_epi16(m, k), hi = _mm_mulhi_epu16(m, k);
        const __m128i l0 = levels4(_mm_unpacklo_epi16(lo, hi), _mm_unpacklo_epi16(m, zero), h ? bias : bias0, h ? z : z0);
        const __m128i l1 = levels4(_mm_unpackhi_epi16(lo, hi), _mm_unpackhi_epi16(m, zero), bias, z);
        __m128i level = _mm_min_epi16(_mm_packs_epi32(l0, l1), _mm_set1_epi16(2047));
        // Gives the level the sign of its coefficient: with sign = -1, (x ^ -1) + 1 is -x, and
        // with sign = 0 x stays as it is.
        level = _mm_sub_epi16(_mm_xor_si128(level, sign), sign);
        if (h == 0 && first > 0) level = _mm_insert_epi16(level, 0, 0);
        __m128i dequant = _mm_mullo_epi16(level, h ? q_ac : q);
        // With the DC held out its coefficient must come through unchanged, so the original is put
        // back over the 0 that the product left.
        if (h == 0 && first > 0) dequant = _mm_insert_epi16(dequant, coeffs[0], 0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(levels + 8 * h), level);
        out[h] = dequant;
        const __m128i is_zero = _mm_cmpeq_epi16(level, zero);
        // The 16-bit compare mask is packed to bytes so that movemask yields one bit per
        // coefficient, then inverted to mark the nonzero levels.
        nonzero |= uint32_t(~_mm_movemask_epi8(_mm_packs_epi16(is_zero, is_zero)) & 0xFF) << (8 * h);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(coeffs), out[0]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(coeffs + 8), out[1]);
    int last = -1;
    // Visits the set bits from the lowest up, clearing each one after use. The maximum is needed
    // because natural and scan order differ: levels at positions 2 and 4 have scan positions 5 and
    // 2, so last is 5.
    for (; nonzero; nonzero &= nonzero - 1) last = std::max(last, int(SCAN_OF[__builtin_ctz(nonzero)]));
    return last;
}
#endif

int quantize_block(int16_t* coeffs, int16_t* levels, const QEntry& dc, const QEntry& ac, int first) {
#if ZEM_VP8_SSE2
    // Inverse steps beyond 16 bits (factors below 2) take the portable form.
    if (dc.iq < 65536 && ac.iq < 65536) return quantize_block_sse2(coeffs, levels, dc, ac, first);
#endif
    return quantize_block_portable(coeffs, levels, dc, ac, first);
}

namespace {

inline uint32_t load_u32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
// Four candidates as one row, the first in the lowest byte (the order bytes sit in memory).
inline uint32_t row_of(const uint8_t* c, int a, int b, int d, int e) {
    return uint32_t(c[a]) | uint32_t(c[b]) << 8 | uint32_t(c[d]) << 16 | uint32_t(c[e]) << 24;
}

}  // namespace

// Rows whose codes run on by one are single loads; the rest are put together from bytes. The
// unit tests hold this against MODE_CODES.
void predictions_4x4(const uint8_t* c, uint8_t (*out)[16]) {
    // Builds all ten 4x4 predictions from ready-made candidates: c holds, under each code of
    // MODE_CODES, the value that code stands for, so no average is computed here. Each mode's 16
    // bytes are packed row by row, ready for sse4x4_packed.
    auto put = [&](int m, uint32_t r0, uint32_t r1, uint32_t r2, uint32_t r3) {
        const uint32_t rows[4] = {r0, r1, r2, r3};
        std::memcpy(out[m], rows, 16);
    };
    const uint32_t dc = uint32_t(c[31]) * 0x01010101u;
    put(B_DC, dc, dc, dc, dc);
    std::memcpy(out[B_TM], c + 32, 16);
    const uint32_t ve = load_u32(c + 6);
    put(B_VE, ve, ve, ve, ve);
    put(B_HE, uint32_t(c[4]) * 0x01010101u, uint32_t(c[3]) * 0x01010101u, uint32_t(c[2]) * 0x01010101u,
        uint32_t(c[1]) * 0x01010101u);
    put(B_RD, load_u32(c + 5), load_u32(c + 4), load_u32(c + 3), load_u32(c + 2));
    // The first two rows are consecutive codes (21 to 24 and 5 to 8); the last two begin with a
    // value from the left edge and so are put together byte by byte.
    put(B_VR, load_u32(c + 21), load_u32(c + 5), row_of(c, 4, 21, 22, 23), row_of(c, 3, 5, 6, 7));
    put(B_LD, load_u32(c + 7), load_u32(c + 8), load_u32(c + 9), load_u32(c + 10));
    put(B_VL, load_u32(c + 22), load_u32(c + 7), row_of(c, 23, 24, 25, 11), row_of(c, 8, 9, 10, 12));
    put(B_HD, row_of(c, 20, 5, 6, 7), row_of(c, 19, 4, 20, 5), row_of(c, 18, 3, 19, 4), row_of(c, 17, 2, 18, 3));
    put(B_HU, row_of(c, 19, 3, 18, 2), row_of(c, 18, 2, 17, 1), row_of(c, 17, 1, 16, 16), row_of(c, 16, 16, 16, 16));
}

// Forward Walsh-Hadamard transform, the counterpart of iwht, but with its 16 inputs side by side
// instead of 16 apart, so the DC values have to be gathered first. Sixteen inputs of 2 give out[0]
// = 32 >> 1 = 16 and zeros elsewhere, which iwht turns back into 2 each.
void fwht(const int16_t* in, int16_t* out) {
    int tmp[16];
    for (int i = 0; i < 4; i++) {
        const int w0 = in[i * 4 + 0], w1 = in[i * 4 + 1], w2 = in[i * 4 + 2], w3 = in[i * 4 + 3];
        const int a0 = w0 + w2, a1 = w1 + w3, a2 = w1 - w3, a3 = w0 - w2;
        tmp[0 + i * 4] = a0 + a1;
        tmp[1 + i * 4] = a3 + a2;
        tmp[2 + i * 4] = a3 - a2;
        tmp[3 + i * 4] = a0 - a1;
    }
    for (int i = 0; i < 4; i++) {
        const int a0 = tmp[0 + i] + tmp[8 + i];
        const int a1 = tmp[4 + i] + tmp[12 + i];
        const int a2 = tmp[4 + i] - tmp[12 + i];
        const int a3 = tmp[0 + i] - tmp[8 + i];
        out[0 + i] = int16_t((a0 + a1) >> 1);
        out[4 + i] = int16_t((a3 + a2) >> 1);
        out[8 + i] = int16_t((a3 - a2) >> 1);
        out[12 + i] = int16_t((a0 - a1) >> 1);
    }
}

// Turns a quantiser index and its offsets into six step sizes: DC and AC of the luma blocks, of
// the second-order block and of chroma, in that order. Each index is clamped after its offset is
// added, so the sum may leave the range of the tables.
void dequant_factors(int q, int dy1dc, int dy2dc, int dy2ac, int duvdc, int duvac, int out[6]) {
    auto at = [](int i, int hi) { return i < 0 ? 0 : i > hi ? hi : i; };
    out[0] = DC_TABLE[at(q + dy1dc, 127)];
    out[1] = AC_TABLE[at(q, 127)];
    out[2] = DC_TABLE[at(q + dy2dc, 127)] * 2;
    // 101581 / 65536 is 1.55. At index 0 the step is 4 * 101581 >> 16 = 6, which the next line
    // raises to the minimum of 8.
    out[3] = AC_TABLE[at(q + dy2ac, 127)] * 101581 >> 16;
    if (out[3] < 8) out[3] = 8;
    // The chroma DC index stops at 117, so this step does not go above 132.
    out[4] = DC_TABLE[at(q + duvdc, 117)];
    out[5] = AC_TABLE[at(q + duvac, 127)];
}

// --- loop filters -----------------------------------------------------------------------------

static inline int sclamp(int v) { return v < -128 ? -128 : v > 127 ? 127 : v; }
static inline int iabs(int v) { return v < 0 ? -v : v; }

// Adjusts p0 and q0 by the clamped difference (the common adjustment with outer taps).
static inline void filter2(uint8_t* p, int step) {
    // a1 and a2 differ only in rounding: for a = 4 they are 1 and 0, so a half step moves one side
    // and not both. With p1 and p0 at 100 and q0 and q1 at 108, a = 24 - 8 = 16, and the edge
    // pixels become 102 and 106.
    const int p1 = p[-2 * step], p0 = p[-step], q0 = p[0], q1 = p[step];
    const int a = sclamp(3 * (q0 - p0) + sclamp(p1 - q1));
    const int a1 = sclamp(a + 4) >> 3;
    const int a2 = sclamp(a + 3) >> 3;
    p[-step] = clip8(p0 + a2);
    p[0] = clip8(q0 - a1);
}

// An edge is smoothed only if the jump across it is small enough; larger jumps are taken for
// picture detail and left alone. The difference at the edge weighs four times as much as the one
// between the outer pixels.
static inline bool edge_ok(const uint8_t* p, int step, int t2) {
    return 4 * iabs(p[-step] - p[0]) + iabs(p[-2 * step] - p[step]) <= t2;
}

// step: across the edge; along: between the filtered pixel positions.
static void simple_edge(uint8_t* p, int step, int along, int limit) {
    // Sixteen positions are filtered, as the simple filter runs on luma alone.
    const int t2 = 2 * limit + 1;
    for (int i = 0; i < 16; i++, p += along)
        if (edge_ok(p, step, t2)) filter2(p, step);
}

// One routine for both kinds of edge. mb_edge is true for the border of a macroblock, where up to
// three pixels on each side change; on the inner edges at most two do. Four pixels on each side
// are read, so p needs 4 valid pixels before it in the direction of step.
template <bool mb_edge>
static void normal_edge(uint8_t* p, int step, int along, int n, int limit, int ilevel, int hev_t) {
    const int t2 = 2 * limit + 1;
    for (int i = 0; i < n; i++, p += along) {
        // Every tap is read once; the cheap edge test comes first.
        const int p0 = p[-step], q0 = p[0], p1 = p[-2 * step], q1 = p[step];
        if (4 * iabs(p0 - q0) + iabs(p1 - q1) > t2) continue;
        const int p3 = p[-4 * step], p2 = p[-3 * step], q2 = p[2 * step], q3 = p[3 * step];
        const int inner_p = std::max(iabs(p1 - p0), iabs(q1 - q0));
        const int outer = std::max(std::max(iabs(p3 - p2), iabs(p2 - p1)), std::max(iabs(q3 - q2), iabs(q2 - q1)));
        // A step above ilevel between neighbours on the same side means texture, which is not to
        // be blurred.
        if (std::max(inner_p, outer) > ilevel) continue;
        // A large step right beside the edge (high variance) gets the narrow adjustment of p0 and
        // q0 alone.
        if (inner_p > hev_t) {
            filter2(p, step);
        } else if constexpr (mb_edge) {
            const int a = sclamp(3 * (q0 - p0) + sclamp(p1 - q1));
            // The correction fades with distance from the edge, in 1/128 units: a = 16 gives 3, 2
            // and 1 for the pixels at distance 0, 1 and 2.
            const int a1 = (27 * a + 63) >> 7, a2 = (18 * a + 63) >> 7, a3 = (9 * a + 63) >> 7;
            p[-3 * step] = clip8(p2 + a3);
            p[-2 * step] = clip8(p1 + a2);
            p[-step] = clip8(p0 + a1);
            p[0] = clip8(q0 - a1);
            p[step] = clip8(q1 - a2);
            p[2 * step] = clip8(q2 - a3);
        } else {
            // On inner edges the outer taps stay out of the sum here, and the second pixels move
            // by half of a1, rounded up: q0 - p0 = 8 gives a = 24, a1 = a2 = 3 and a3 = 2.
            const int a = sclamp(3 * (q0 - p0));
            const int a1 = sclamp(a + 4) >> 3, a2 = sclamp(a + 3) >> 3, a3 = (a1 + 1) >> 1;
            p[-2 * step] = clip8(p1 + a3);
            p[-step] = clip8(p0 + a2);
            p[0] = clip8(q0 - a1);
            p[step] = clip8(q1 - a3);
        }
    }
}

void filter_simple_mb(uint8_t* y, int stride, int limit, bool left, bool top, bool inner) {
#if ZEM_VP8_SSE2
    filter_simple_mb_sse2(y, stride, limit, left, top, inner);
#else
    filter_simple_mb_portable(y, stride, limit, left, top, inner);
#endif
}

// The edges go in a fixed order: left border, inner columns, top border, inner rows. Later edges
// read pixels that earlier ones changed, so another order would give other pixels. Macroblock
// borders are filtered under a limit 4 higher than inner edges. left and top must be false where
// no neighbouring pixels exist.
void filter_simple_mb_portable(uint8_t* y, int stride, int limit, bool left, bool top, bool inner) {
    if (left) simple_edge(y, 1, stride, limit + 4);
    if (inner)
        for (int k = 4; k < 16; k += 4) simple_edge(y + k, 1, stride, limit);
    if (top) simple_edge(y, stride, 1, limit + 4);
    if (inner)
        for (int k = 4; k < 16; k += 4) simple_edge(y + k * stride, stride, 1, limit);
}

// Keeps the order of the simple filter within each plane, with U and V alongside. Chroma blocks
// are 8 pixels wide, so they have one inner edge, at 4, against three in luma.
void filter_normal_mb_portable(uint8_t* y, uint8_t* u, uint8_t* v, int ys, int uvs, int limit, int ilevel,
                               int hev_t, bool left, bool top, bool inner) {
    if (left) {
        normal_edge<true>(y, 1, ys, 16, limit + 4, ilevel, hev_t);
        normal_edge<true>(u, 1, uvs, 8, limit + 4, ilevel, hev_t);
        normal_edge<true>(v, 1, uvs, 8, limit + 4, ilevel, hev_t);
    }
    if (inner) {
        for (int k = 4; k < 16; k += 4) normal_edge<false>(y + k, 1, ys, 16, limit, ilevel, hev_t);
        normal_edge<false>(u + 4, 1, uvs, 8, limit, ilevel, hev_t);
        normal_edge<false>(v + 4, 1, uvs, 8, limit, ilevel, hev_t);
    }
    if (top) {
        normal_edge<true>(y, ys, 1, 16, limit + 4, ilevel, hev_t);
        normal_edge<true>(u, uvs, 1, 8, limit + 4, ilevel, hev_t);
        normal_edge<true>(v, uvs, 1, 8, limit + 4, ilevel, hev_t);
    }
    if (inner) {
        for (int k = 4; k < 16; k += 4) normal_edge<false>(y + k * ys, ys, 1, 16, limit, ilevel, hev_t);
        normal_edge<false>(u + 4 * uvs, uvs, 1, 8, limit, ilevel, hev_t);
        normal_edge<false>(v + 4 * uvs, uvs, 1, 8, limit, ilevel, hev_t);
    }
}

#if ZEM_VP8_SSE2
// The same filters sixteen pixels at a time: one register holds the 16 taps at one distance from
// the edge (a luma edge, or the 8 of U beside the 8 of V). Byte arithmetic saturates exactly where
// the scalar code clamps, so the bytes come out the same.
namespace {

// Taps by distance from the edge: p0 to p3 going back from it, q0 to q3 going forward, each
// register with 16 positions along the edge. The filters change them in place, and the caller
// stores the registers that may have changed.
struct Taps {
    __m128i p3, p2, p1, p0, q0, q1, q2, q3;
};

// In each byte at least one of the two saturating differences is 0, so the OR gives the absolute
// value.
inline __m128i abs_diff(__m128i a, __m128i b) { return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a)); }

// Arithmetic shift right of signed bytes.
template <int N>
inline __m128i sra8(__m128i x) {
    // SSE2 has no shift for bytes. Each byte goes into the upper half of a 16-bit lane, where a
    // shift by 8 + N extends the sign and divides in one go.
    const __m128i lo = _mm_srai_epi16(_mm_unpacklo_epi8(_mm_setzero_si128(), x), 8 + N);
    const __m128i hi = _mm_srai_epi16(_mm_unpackhi_epi8(_mm_setzero_si128(), x), 8 + N);
    return _mm_packs_epi16(lo, hi);
}

// (k * a + 63) >> 7 of signed bytes.
inline __m128i scaled(__m128i a, int k) {
    // Interleaving a with itself and shifting by 8 widens with the sign. For the factors used the
    // results lie between -27 and 27, so packing loses nothing.
    const __m128i lo = _mm_srai_epi16(_mm_unpacklo_epi8(a, a), 8);
    const __m128i hi = _mm_srai_epi16(_mm_unpackhi_epi8(a, a), 8);
    const __m128i mul = _mm_set1_epi16(int16_t(k)), r = _mm_set1_epi16(63);
    return _mm_packs_epi16(_mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(lo, mul), r), 7),
                           _mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(hi, mul), r), 7));
}

inline __m128i select(__m128i mask, __m128i a, __m128i b) {
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

// Lanes whose edge is filtered at all: 4|p0 - q0| + |p1 - q1| <= 2 limit + 1, as
// 2|p0 - q0| + |p1 - q1| / 2 <= limit (limit < 255).
inline __m128i edge_mask(const Taps& t, int limit) {
    const __m128i d0 = abs_diff(t.p0, t.q0);
    // A 16-bit shift lets the low bit of each upper byte slip into the byte below; the 0x7F mask
    // removes it.
    const __m128i d1 = _mm_and_si128(_mm_srli_epi16(abs_diff(t.p1, t.q1), 1), _mm_set1_epi8(0x7F));
    const __m128i edge = _mm_adds_epu8(_mm_adds_epu8(d0, d0), d1);
    // The subtraction leaves 0 exactly where edge <= limit, which serves as the unsigned compare
    // SSE2 lacks. Halving does not alter the test: with limit 10, 4 * 4 + 5 = 21 passes in both
    // forms (8 + 2 <= 10), and 4 * 4 + 6 = 22 fails in both.
    return _mm_cmpeq_epi8(_mm_subs_epu8(edge, _mm_set1_epi8(char(limit))), _mm_setzero_si128());
}

// The simple filter: where the edge test passes, p0 and q0 move by the outer-tap adjustment.
inline void simple16(Taps& t, int limit) {
    const __m128i mask = edge_mask(t, limit);
    if (_mm_movemask_epi8(mask) == 0) return;
    // Flipping the top bit maps 0 to 255 onto -128 to 127, so signed saturating steps clamp where
    // clip8 would; the same flip at the end maps back.
    const __m128i sign = _mm_set1_epi8(char(0x80));
    const __m128i p1 = _mm_xor_si128(t.p1, sign), p0 = _mm_xor_si128(t.p0, sign);
    const __m128i q0 = _mm_xor_si128(t.q0, sign), q1 = _mm_xor_si128(t.q1, sign);
    const __m128i d = _mm_subs_epi8(q0, p0);
    // d is added three times with saturation rather than multiplied: all three steps go the same
    // way, so the end value equals the clamped sum even if one of them saturates.
    const __m128i a = _mm_adds_epi8(_mm_adds_epi8(_mm_adds_epi8(_mm_subs_epi8(p1, q1), d), d), d);
    const __m128i a1 = sra8<3>(_mm_adds_epi8(a, _mm_set1_epi8(4)));
    const __m128i a2 = sra8<3>(_mm_adds_epi8(a, _mm_set1_epi8(3)));
    t.p0 = select(mask, _mm_xor_si128(_mm_adds_epi8(p0, a2), sign), t.p0);
    t.q0 = select(mask, _mm_xor_si128(_mm_subs_epi8(q0, a1), sign), t.q0);
}

// Vector form of normal_edge: both the high-variance and the ordinary result are computed for all
// 16 lanes, and masks choose between them. Lanes that fail the edge or interior test keep their
// old bytes.
template <bool mb_edge>
inline void filter16(Taps& t, int limit, int ilevel, int hev_t) {
    const __m128i zero = _mm_setzero_si128();
    __m128i mask = edge_mask(t, limit);
    const __m128i inner_p = _mm_max_epu8(abs_diff(t.p1, t.p0), abs_diff(t.q1, t.q0));
    const __m128i outer = _mm_max_epu8(_mm_max_epu8(abs_diff(t.p3, t.p2), abs_diff(t.p2, t.p1)),
                                       _mm_max_epu8(abs_diff(t.q3, t.q2), abs_diff(t.q2, t.q1)));
    const __m128i worst = _mm_max_epu8(inner_p, outer);
    mask = _mm_and_si128(mask, _mm_cmpeq_epi8(_mm_subs_epu8(worst, _mm_set1_epi8(char(ilevel))), zero));
    if (_mm_movemask_epi8(mask) == 0) return;
    // The compare marks inner_p <= hev_t; the XOR with all ones turns it into inner_p > hev_t.
    const __m128i hev = _mm_xor_si128(_mm_cmpeq_epi8(_mm_subs_epu8(inner_p, _mm_set1_epi8(char(hev_t))), zero),
                                      _mm_set1_epi8(char(0xFF)));

    const __m128i sign = _mm_set1_epi8(char(0x80));
    const __m128i p2 = _mm_xor_si128(t.p2, sign), p1 = _mm_xor_si128(t.p1, sign);
    const __m128i p0 = _mm_xor_si128(t.p0, sign), q0 = _mm_xor_si128(t.q0, sign);
    const __m128i q1 = _mm_xor_si128(t.q1, sign), q2 = _mm_xor_si128(t.q2, sign);
    const __m128i d = _mm_subs_epi8(q0, p0);
    // sclamp(3 (q0 - p0) + sclamp(p1 - q1)), and the same without the outer taps.
    const __m128i plain = _mm_adds_epi8(_mm_adds_epi8(d, d), d);
    const __m128i outer_a = _mm_adds_epi8(_mm_adds_epi8(_mm_adds_epi8(_mm_subs_epi8(p1, q1), d), d), d);

    // High edge variance: only p0 and q0 move, by the outer-tap adjustment.
    const __m128i h1 = sra8<3>(_mm_adds_epi8(outer_a, _mm_set1_epi8(4)));
    const __m128i h2 = sra8<3>(_mm_adds_epi8(outer_a, _mm_set1_epi8(3)));
    __m128i np0 = _mm_adds_epi8(p0, h2), nq0 = _mm_subs_epi8(q0, h1);
    __m128i np1 = p1, nq1 = q1, np2 = p2, nq2 = q2;
    if constexpr (mb_edge) {
        const __m128i a1 = scaled(outer_a, 27), a2 = scaled(outer_a, 18), a3 = scaled(outer_a, 9);
        np0 = select(hev, np0, _mm_adds_epi8(p0, a1));
        nq0 = select(hev, nq0, _mm_subs_epi8(q0, a1));
        // Lanes with high variance keep their second and third pixels, as filter2 moves p0 and q0
        // alone.
        np1 = select(hev, p1, _mm_adds_epi8(p1, a2));
        nq1 = select(hev, q1, _mm_subs_epi8(q1, a2));
        np2 = select(hev, p2, _mm_adds_epi8(p2, a3));
        nq2 = select(hev, q2, _mm_subs_epi8(q2, a3));
    } else {
        const __m128i a1 = sra8<3>(_mm_adds_epi8(plain, _mm_set1_epi8(4)));
        const __m128i a2 = sra8<3>(_mm_adds_epi8(plain, _mm_set1_epi8(3)));
        const __m128i a3 = sra8<1>(_mm_adds_epi8(a1, _mm_set1_epi8(1)));
        np0 = select(hev, np0, _mm_adds_epi8(p0, a2));
        nq0 = select(hev, nq0, _mm_subs_epi8(q0, a1));
        np1 = select(hev, p1, _mm_adds_epi8(p1, a3));
        nq1 = select(hev, q1, _mm_subs_epi8(q1, a3));
    }
    t.p0 = select(mask, _mm_xor_si128(np0, sign), t.p0);
    t.q0 = select(mask, _mm_xor_si128(nq0, sign), t.q0);
    t.p1 = select(mask, _mm_xor_si128(np1, sign), t.p1);
    t.q1 = select(mask, _mm_xor_si128(nq1, sign), t.q1);
    if constexpr (mb_edge) {
        t.p2 = select(mask, _mm_xor_si128(np2, sign), t.p2);
        t.q2 = select(mask, _mm_xor_si128(nq2, sign), t.q2);
    }
}

inline __m128i load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline __m128i load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline void store8(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }
// 8 bytes at a and 8 at b in one register.
inline __m128i load_pair(const uint8_t* a, const uint8_t* b) { return _mm_unpacklo_epi64(load8(a), load8(b)); }
inline void store_pair(uint8_t* a, uint8_t* b, __m128i v) {
    store8(a, v);
    store8(b, _mm_srli_si128(v, 8));
}

// An edge between rows: the 16 pixels of each tap row lie side by side.
template <bool mb_edge>
void rows_edge(uint8_t* p, int stride, int limit, int ilevel, int hev_t) {
    // Four rows above the edge and four below it are read. p3 and q3 serve the tests and are not
    // written back, and p2 and q2 are stored just for macroblock borders, since inner edges leave
    // them unchanged.
    Taps t{load16(p - 4 * stride), load16(p - 3 * stride), load16(p - 2 * stride), load16(p - stride),
           load16(p), load16(p + stride), load16(p + 2 * stride), load16(p + 3 * stride)};
    filter16<mb_edge>(t, limit, ilevel, hev_t);
    if (mb_edge) store16(p - 3 * stride, t.p2);
    store16(p - 2 * stride, t.p1);
    store16(p - stride, t.p0);
    store16(p, t.q0);
    store16(p + stride, t.q1);
    if (mb_edge) store16(p + 2 * stride, t.q2);
}

// U and V rows are 8 pixels wide, so a register takes one row of each and both planes are filtered
// together. They share the limits and the stride.
template <bool mb_edge>
void rows_edge_uv(uint8_t* u, uint8_t* v, int stride, int limit, int ilevel, int hev_t) {
    auto at = [&](int k) { return load_pair(u + k * stride, v + k * stride); };
    Taps t{at(-4), at(-3), at(-2), at(-1), at(0), at(1), at(2), at(3)};
    filter16<mb_edge>(t, limit, ilevel, hev_t);
    if (mb_edge) store_pair(u - 3 * stride, v - 3 * stride, t.p2);
    store_pair(u - 2 * stride, v - 2 * stride, t.p1);
    store_pair(u - stride, v - stride, t.p0);
    store_pair(u, v, t.q0);
    store_pair(u + stride, v + stride, t.q1);
    if (mb_edge) store_pair(u + 2 * stride, v + 2 * stride, t.q2);
}

// 16 rows of 8 bytes (rows[k] in the low half) into 8 columns of 16, and back.
inline void transpose_in(const __m128i* r, Taps& t) {
    // Rounds of interleaving by 1, 2 and 4 bytes gather the columns within rows 0 to 7 and 8 to
    // 15, and a last one by 8 joins the two halves, after which each tap register holds one
    // column.
    __m128i a[8], b[8], c[8];
    for (int k = 0; k < 8; k++) a[k] = _mm_unpacklo_epi8(r[2 * k], r[2 * k + 1]);
    for (int k = 0; k < 4; k++) {
        b[2 * k] = _mm_unpacklo_epi16(a[2 * k], a[2 * k + 1]);      // columns 0-3 of 4 rows
        b[2 * k + 1] = _mm_unpackhi_epi16(a[2 * k], a[2 * k + 1]);  // columns 4-7
    }
    for (int h = 0; h < 2; h++) {  // h: columns 0-3 or 4-7
        c[4 * h + 0] = _mm_unpacklo_epi32(b[h], b[2 + h]);  // 2 columns of rows 0-7
        c[4 * h + 1] = _mm_unpackhi_epi32(b[h], b[2 + h]);
        c[4 * h + 2] = _mm_unpacklo_epi32(b[4 + h], b[6 + h]);  // rows 8-15
        c[4 * h + 3] = _mm_unpackhi_epi32(b[4 + h], b[6 + h]);
    }
    __m128i* cols[8] = {&t.p3, &t.p2, &t.p1, &t.p0, &t.q0, &t.q1, &t.q2, &t.q3};
    for (int h = 0; h < 2; h++) {
        *cols[4 * h + 0] = _mm_unpacklo_epi64(c[4 * h + 0], c[4 * h + 2]);
        *cols[4 * h + 1] = _mm_unpackhi_epi64(c[4 * h + 0], c[4 * h + 2]);
        *cols[4 * h + 2] = _mm_unpacklo_epi64(c[4 * h + 1], c[4 * h + 3]);
        *cols[4 * h + 3] = _mm_unpackhi_epi64(c[4 * h + 1], c[4 * h + 3]);
    }
}

// Undoes transpose_in: columns become rows again, with row k in the low half of r[k], the part
// that store8 writes.
inline void transpose_out(const Taps& t, __m128i* r) {
    const __m128i cols[8] = {t.p3, t.p2, t.p1, t.p0, t.q0, t.q1, t.q2, t.q3};
    __m128i a[8], b[8];
    for (int k = 0; k < 4; k++) {
        a[2 * k] = _mm_unpacklo_epi8(cols[2 * k], cols[2 * k + 1]);      // rows 0-7, 2 columns
        a[2 * k + 1] = _mm_unpackhi_epi8(cols[2 * k], cols[2 * k + 1]);  // rows 8-15
    }
    for (int h = 0; h < 2; h++) {  // h: rows 0-7 or 8-15
        b[4 * h + 0] = _mm_unpacklo_epi16(a[h], a[2 + h]);  // columns 0-3 of 4 rows
        b[4 * h + 1] = _mm_unpackhi_epi16(a[h], a[2 + h]);
        b[4 * h + 2] = _mm_unpacklo_epi16(a[4 + h], a[6 + h]);  // columns 4-7
        b[4 * h + 3] = _mm_unpackhi_epi16(a[4 + h], a[6 + h]);
    }
    for (int h = 0; h < 2; h++)
        for (int k = 0; k < 2; k++) {
            const __m128i lo = _mm_unpacklo_epi32(b[4 * h + k], b[4 * h + 2 + k]);  // 2 whole rows
            const __m128i hi = _mm_unpackhi_epi32(b[4 * h + k], b[4 * h + 2 + k]);
            r[8 * h + 4 * k + 0] = lo;
            r[8 * h + 4 * k + 1] = _mm_srli_si128(lo, 8);
            r[8 * h + 4 * k + 2] = hi;
            r[8 * h + 4 * k + 3] = _mm_srli_si128(hi, 8);
        }
}

// An edge between columns: 8 bytes of each of the 16 rows, turned into tap columns, filtered,
// and back.
template <class Filter>
void columns_edge_with(uint8_t* const* rows, Filter filter) {
    __m128i r[16];
    // rows[k] points at the first pixel after the edge, so the 8 bytes start 4 before it and the
    // edge lies in the middle.
    for (int k = 0; k < 16; k++) r[k] = load8(rows[k] - 4);
    Taps t;
    transpose_in(r, t);
    filter(t);
    transpose_out(t, r);
    for (int k = 0; k < 16; k++) store8(rows[k] - 4, r[k]);
}

// Sixteen separate row pointers let one call cover 16 luma rows, or 8 rows of U and 8 of V.
template <bool mb_edge>
void columns_edge(uint8_t* const* rows, int limit, int ilevel, int hev_t) {
    columns_edge_with(rows, [&](Taps& t) { filter16<mb_edge>(t, limit, ilevel, hev_t); });
}

// The simple filter's edge between rows: only p1 to q1 are read, p0 and q0 written.
void simple_rows_edge(uint8_t* p, int stride, int limit) {
    Taps t;
    t.p1 = load16(p - 2 * stride);
    t.p0 = load16(p - stride);
    t.q0 = load16(p);
    t.q1 = load16(p + stride);
    simple16(t, limit);
    store16(p - stride, t.p0);
    store16(p, t.q0);
}

}  // namespace

void filter_simple_mb_sse2(uint8_t* y, int stride, int limit, bool left, bool top, bool inner) {
    uint8_t* rows[16];
    // Filters the vertical edge at column at. The pointers are set again for each edge, since
    // columns_edge_with expects them to sit on it.
    auto columns = [&](int at, int lim) {
        for (int k = 0; k < 16; k++) rows[k] = y + k * stride + at;
        columns_edge_with(rows, [&](Taps& t) { simple16(t, lim); });
    };
    if (left) columns(0, limit + 4);
    if (inner)
        for (int k = 4; k < 16; k += 4) columns(k, limit);
    if (top) simple_rows_edge(y, stride, limit + 4);
    if (inner)
        for (int k = 4; k < 16; k += 4) simple_rows_edge(y + k * stride, stride, limit);
}

// Follows the order of filter_normal_mb_portable within each plane. Luma and chroma are separate
// planes, so it does not matter how their edges interleave.
void filter_normal_mb_sse2(uint8_t* y, uint8_t* u, uint8_t* v, int ys, int uvs, int limit, int ilevel, int hev_t,
                           bool left, bool top, bool inner) {
    uint8_t* yrows[16];
    uint8_t* crows[16];
    for (int k = 0; k < 16; k++) yrows[k] = y + k * ys;
    for (int k = 0; k < 8; k++) {
        // U and V rows are stacked into one list of 16, so a single call filters both chroma
        // edges.
        crows[k] = u + k * uvs;
        crows[8 + k] = v + k * uvs;
    }
    auto shifted = [](uint8_t* const* rows, int by, uint8_t** out) {
        for (int k = 0; k < 16; k++) out[k] = rows[k] + by;
    };
    uint8_t* moved[16];
    if (left) {
        columns_edge<true>(yrows, limit + 4, ilevel, hev_t);
        columns_edge<true>(crows, limit + 4, ilevel, hev_t);
    }
    if (inner) {
        for (int k = 4; k < 16; k += 4) {
            shifted(yrows, k, moved);
            columns_edge<false>(moved, limit, ilevel, hev_t);
        }
        shifted(crows, 4, moved);
        columns_edge<false>(moved, limit, ilevel, hev_t);
    }
    if (top) {
        rows_edge<true>(y, ys, limit + 4, ilevel, hev_t);
        rows_edge_uv<true>(u, v, uvs, limit + 4, ilevel, hev_t);
    }
    if (inner) {
        for (int k = 4; k < 16; k += 4) rows_edge<false>(y + k * ys, ys, limit, ilevel, hev_t);
        rows_edge_uv<false>(u + 4 * uvs, v + 4 * uvs, uvs, limit, ilevel, hev_t);
    }
}
#endif

void filter_normal_mb(uint8_t* y, uint8_t* u, uint8_t* v, int ys, int uvs, int limit, int ilevel, int hev_t,
                      bool left, bool top, bool inner) {
#if ZEM_VP8_SSE2
    filter_normal_mb_sse2(y, u, v, ys, uvs, limit, ilevel, hev_t, left, top, inner);
#else
    filter_normal_mb_portable(y, u, v, ys, uvs, limit, ilevel, hev_t, left, top, inner);
#endif
}

// Fills the edge pixels around the macroblock in the workspace ws before prediction. Left pixels
// come from the macroblock handled just before, which must still be in ws; top pixels come from
// ytop, utop and vtop, indexed by macroblock column. Outside the picture the values are fixed: 129
// at the left and 127 above.
void load_borders(uint8_t* ws, int x, int y, int mb_w, const uint8_t* ytop, const uint8_t* utop,
                  const uint8_t* vtop) {
    uint8_t* yd = ws + Y_OFF;
    uint8_t* ud = ws + U_OFF;
    uint8_t* vd = ws + V_OFF;
    if (x > 0) {
        // Moves the last 4 columns of the previous macroblock to the left border. Starting at row
        // -1 also takes along the pixel that becomes the corner, so this must happen before the
        // row above is overwritten further down.
        for (int j = -1; j < 16; j++) std::memcpy(yd + j * BPS - 4, yd + j * BPS + 12, 4);
        for (int j = -1; j < 8; j++) {
            std::memcpy(ud + j * BPS - 4, ud + j * BPS + 4, 4);
            std::memcpy(vd + j * BPS - 4, vd + j * BPS + 4, 4);
        }
    } else {
        for (int j = 0; j < 16; j++) yd[j * BPS - 1] = 129;
        for (int j = 0; j < 8; j++) ud[j * BPS - 1] = vd[j * BPS - 1] = 129;
        // Corner for the first column; in the top row of the picture the memset below puts 127
        // there instead.
        if (y > 0) yd[-BPS - 1] = ud[-BPS - 1] = vd[-BPS - 1] = 129;
    }
    uint8_t* top_right = yd - BPS + 16;
    if (y > 0) {
        std::memcpy(yd - BPS, &ytop[size_t(x) * 16], 16);
        std::memcpy(ud - BPS, &utop[size_t(x) * 8], 8);
        std::memcpy(vd - BPS, &vtop[size_t(x) * 8], 8);
        // The last macroblock of a row has no neighbour above right, so its last top pixel is
        // repeated 4 times.
        if (x >= mb_w - 1) std::memset(top_right, ytop[size_t(x) * 16 + 15], 4);
        else std::memcpy(top_right, &ytop[size_t(x) * 16 + 16], 4);
    } else {
        // 21 bytes are the corner, 16 pixels above and 4 above right; chroma has the corner and 8
        // pixels.
        std::memset(yd - BPS - 1, 127, 21);
        std::memset(ud - BPS - 1, 127, 9);
        std::memset(vd - BPS - 1, 127, 9);
    }
    // The 4x4 blocks at the right edge that start in rows 4, 8 and 12 also read four pixels above
    // right, where the next macroblock has not been produced yet. They get the same four pixels as
    // the top block, copied to rows 3, 7 and 11 just beyond the macroblock.
    for (int k = 1; k < 4; k++) std::memcpy(top_right + 4 * k * BPS, top_right, 4);
}

}  // namespace zem::vp8

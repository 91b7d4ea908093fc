#pragma once

class koImageBase;

namespace kogif {

// Fills the image with the project's test picture: 160 by 120 RGBA, a colour gradient under a
// disc, a rectangle and a triangle, with a fully transparent window in the top left corner and
// a soft edge that fades out over the bottom rows. False when there is no memory for it.
bool makeSampleImage(koImageBase* image);

}  // namespace kogif

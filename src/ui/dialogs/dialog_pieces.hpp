// Pieces some dialog windows share beyond their frame: a group drawn inside
// a rounded frame, and a small spinner for work that runs on a worker.
#pragma once

namespace kv {

// While it lives, what is drawn goes inside a frame of rounded corners
// (radius 6 points) that spans the content's width.
class FramedGroup {
public:
    FramedGroup();
    ~FramedGroup();
    FramedGroup(const FramedGroup&) = delete;
    FramedGroup& operator=(const FramedGroup&) = delete;
};

// A turning arc the height of a text line, at the cursor.
void spinner();

}  // namespace kv

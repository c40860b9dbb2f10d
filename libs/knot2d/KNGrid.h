// KNGridBase: the grid effect a node can hold in its `grid` property. While
// the grid is active, the node's visit draws the node and its children into
// the grid's texture (beforeDraw ... afterDraw) and the grid then draws that
// texture through its own mesh of vertices, which the grid actions move.
//
//   node->setGrid(someGrid);   // retained by the node
//   node->visit();             // beforeDraw, transform, draw, afterDraw(node)
//
// The concrete grids (a 3D mesh and a mesh of tiles) derive from this base.
#pragma once

#include "platform/foundation/Object.h"

class KNNode;

class KNGridBase : public platform::Object {
public:
    // Whether the effect is on. While it is, the node runs the two draw hooks
    // and does not apply its own camera (afterDraw does).
    virtual bool active() const = 0;
    // Called after the node pushed the matrix: switch to drawing into the
    // grid's texture.
    virtual void beforeDraw() = 0;
    // Called after the node and its children drew, before the matrix is
    // popped: stop drawing into the texture and draw the grid with it.
    virtual void afterDraw(KNNode* target) = 0;

protected:
    ~KNGridBase() override = default;
};

// Marks the failures that mean a tree is too large for this machine, or for the options it came with.
#pragma once

// A diagram or a cut-set family outgrew its bound; the analysis fails with the error's own text.
class OutgrownError
{
public:
    virtual ~OutgrownError() = default;
};

#include "ambrisa/a/a.hpp"
#include "ambrisa/b/b.hpp"

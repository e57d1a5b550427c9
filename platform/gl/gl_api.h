// The OpenGL entry points the engine's OpenGL halves call: GLEW's declarations (loaded by InitializeLoader).
#pragma once

#include <GL/glew.h>

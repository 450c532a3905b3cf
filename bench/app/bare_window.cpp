// Opens one GLFW window with an OpenGL 2 context, clears it, shows it and
// says so on standard error; then ends.
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>

#include <cstdio>

int main() {
    if (!glfwInit()) return 1;
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 2);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    GLFWwindow* window = glfwCreateWindow(1120, 760, "bare", nullptr, nullptr);
    if (!window) return 1;
    glfwMakeContextCurrent(window);
    glfwPollEvents();
    glClearColor(0.03F, 0.03F, 0.03F, 1.0F);
    glClear(GL_COLOR_BUFFER_BIT);
    glfwSwapBuffers(window);
    std::fputs("bare: first frame drawn\n", stderr);
    std::fflush(stderr);
    glfwDestroyWindow(window);
    glfwTerminate();
    return 0;
}

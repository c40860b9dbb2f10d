// Small GL helpers shared by the suites of this folder.
#pragma once

#include <gtest/gtest.h>

#include <GLES2/gl2.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "platform/foundation/Object.h"

namespace gles_test {

// Compiles and links a program with the attribute "a_position" at 0; 0 (and
// a test failure naming the log) when GL refuses.
inline GLuint buildProgram(const char* vertexSource, const char* fragmentSource) {
    auto compile = [](GLenum type, const char* source) -> GLuint {
        GLuint shader = glCreateShader(type);
        glShaderSource(shader, 1, &source, nullptr);
        glCompileShader(shader);
        GLint ok = 0;
        glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
        if (!ok) {
            char text[1024] = {};
            glGetShaderInfoLog(shader, sizeof text, nullptr, text);
            ADD_FAILURE() << "shader did not compile: " << text;
            glDeleteShader(shader);
            return 0;
        }
        return shader;
    };
    GLuint vs = compile(GL_VERTEX_SHADER, vertexSource);
    GLuint fs = compile(GL_FRAGMENT_SHADER, fragmentSource);
    if (!vs || !fs) return 0;
    GLuint program = glCreateProgram();
    glAttachShader(program, vs);
    glAttachShader(program, fs);
    glBindAttribLocation(program, 0, "a_position");
    glLinkProgram(program);
    glDeleteShader(vs);
    glDeleteShader(fs);
    GLint ok = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (!ok) {
        char text[1024] = {};
        glGetProgramInfoLog(program, sizeof text, nullptr, text);
        ADD_FAILURE() << "program did not link: " << text;
        glDeleteProgram(program);
        return 0;
    }
    return program;
}

// A flat-coloured program: a_position in clip space, u_color for every pixel.
inline GLuint flatColorProgram() {
    return buildProgram(
        "attribute vec4 a_position;\n"
        "void main() { gl_Position = a_position; }\n",
        "precision mediump float;\n"
        "uniform vec4 u_color;\n"
        "void main() { gl_FragColor = u_color; }\n");
}

// Draws one triangle with `program` (from flatColorProgram) in `color`.
inline void drawTriangle(GLuint program, const GLfloat (&xy)[6], const GLfloat (&color)[4]) {
    glUseProgram(program);
    glUniform4fv(glGetUniformLocation(program, "u_color"), 1, color);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, xy);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    glDisableVertexAttribArray(0);
}

// Runs `work` on a new thread inside its own autorelease pool. False (and a
// test failure) when it has not finished within `timeout`; the thread is
// then left to itself so that the test fails instead of hanging.
inline bool runOnThread(std::function<void()> work, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread thread([work = std::move(work), done] {
        {
            platform::AutoreleasePool pool;
            work();
        }
        done->set_value();
    });
    if (finished.wait_for(timeout) != std::future_status::ready) {
        ADD_FAILURE() << "the thread did not finish in time";
        thread.detach();
        return false;
    }
    thread.join();
    return true;
}

}  // namespace gles_test

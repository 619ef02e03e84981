// Ordering tree of the merges: one node per CPU keyed by the corrected time
// of the CPU's next record. Removing the smallest and inserting are the
// merge's per-record work; the smallest and largest nodes are kept so the
// common insertions (earliest or latest) are constant-time. Among equal keys
// the node inserted last comes out first.
#pragma once

#include <cstdint>
#include <vector>

namespace qd5gen {

class MergeTree {
public:
    struct Node {
        uint32_t cpu = 0;
        uint64_t key = 0;
        int64_t skew = 0;
        Node* parent = nullptr;
        Node* left = nullptr;
        Node* right = nullptr;
    };

    explicit MergeTree(uint32_t cpus) : m_nodes(cpus) {
        for (uint32_t i = 0; i < cpus; ++i) {
            m_nodes[i].cpu = i;
        }
    }

    Node& node(uint32_t cpu) { return m_nodes[cpu]; }
    bool empty() const { return m_root == nullptr; }

    // Inserts the CPU's node with key skew + time stamp.
    void insert(uint32_t cpu, uint64_t timeStamp) {
        Node* n = &m_nodes[cpu];
        n->key = static_cast<uint64_t>(n->skew) + timeStamp;
        n->left = n->right = n->parent = nullptr;
        if (m_root == nullptr) {
            m_root = m_low = m_high = n;
            return;
        }
        if (n->key <= m_low->key) {
            attach(m_low, n, true);
            m_low = n;
            return;
        }
        if (n->key > m_high->key) {
            attach(m_high, n, false);
            m_high = n;
            return;
        }
        Node* at = m_root;
        for (;;) {
            if (n->key <= at->key) {
                if (at->left == nullptr) {
                    attach(at, n, true);
                    return;
                }
                at = at->left;
            } else {
                if (at->right == nullptr) {
                    attach(at, n, false);
                    return;
                }
                at = at->right;
            }
        }
    }

    // Removes the node with the smallest key; the tree must not be empty.
    uint32_t removeSmallest() {
        Node* s = m_low;
        Node* candidate;
        if (s == m_root) {
            m_root = s->right;
            if (m_root != nullptr) {
                m_root->parent = nullptr;
            }
            candidate = m_root;
        } else {
            s->parent->left = s->right;
            if (s->right != nullptr) {
                s->right->parent = s->parent;
                candidate = s->right;
            } else {
                candidate = s->parent;
            }
        }
        if (candidate == nullptr) {
            m_low = m_high = nullptr;
        } else {
            while (candidate->left != nullptr) {
                candidate = candidate->left;
            }
            m_low = candidate;
        }
        s->parent = s->left = s->right = nullptr;
        return s->cpu;
    }

private:
    static void attach(Node* parent, Node* child, bool left) {
        (left ? parent->left : parent->right) = child;
        child->parent = parent;
    }

    std::vector<Node> m_nodes;
    Node* m_root = nullptr;
    Node* m_low = nullptr;
    Node* m_high = nullptr;
};

}  // namespace qd5gen

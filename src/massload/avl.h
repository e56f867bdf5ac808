/* The AVL tree library: a balanced binary search tree of caller-owned elements, ordered by
 * a comparison the caller gives on every call (negative, 0 or positive, as strcmp).
 *
 * The tree holds pointers only; it never copies, compares or frees an element by itself.
 * A root cell (Avlnode*) starts null. Nodes come from malloc and are released by tree_free,
 * which calls the caller's free function on each element first. Not thread-safe: one
 * writer, no concurrent readers.
 */
#ifndef LDA_MASSLOAD_AVL_H
#define LDA_MASSLOAD_AVL_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Avlnode {
  void* avl_data;
  signed char avl_bf; /* -1 left subtree higher, 0 even, 1 right subtree higher */
  struct Avlnode* avl_left;
  struct Avlnode* avl_right;
} Avlnode;

typedef int (*AVL_CMP)(const void* a, const void* b);
typedef int (*AVL_DUP)(void* existing, void* given);
typedef int (*AVL_APPLY)(void* element, void* argument);
typedef void (*AVL_FREE)(void* element);

/* Walk orders of tree_apply. */
enum { AVL_PREORDER = 1, AVL_INORDER = 2, AVL_POSTORDER = 3 };
/* What a walk that was not stopped gives. */
enum { AVL_NOMORE = -6 };

/* Inserts element (cmp(element, existing) orders it) and rebalances: 0 when inserted, -1
 * when memory runs out. When an equal element is present the tree is left unchanged and the
 * result is dup(existing, element) (dup may be null: the result is then -1). */
int tree_insert(Avlnode** root, void* element, AVL_CMP cmp, AVL_DUP dup);
/* The element e with cmp(key, e) == 0, or null. */
void* tree_find(const Avlnode* root, const void* key, AVL_CMP cmp);
/* Calls fn(element, argument) on every element in the order given; the first call that
 * gives stop ends the walk with stop; a complete walk gives AVL_NOMORE. An unknown order
 * prints "Invalid traversal type %d\n" on standard error and gives -1. */
int tree_apply(const Avlnode* root, AVL_APPLY fn, void* argument, int stop, int order);
/* Frees every node in postorder, calling fn on its element first when fn is not null; the
 * number of nodes freed. The root cell is not cleared. */
int tree_free(Avlnode* root, AVL_FREE fn);
/* The duplicate function that refuses: -1. */
int tree_refuse_duplicate(void* existing, void* given);

#ifdef __cplusplus
}
#endif

#endif

// What the pointer on a node shows: the node marked, a large graph's document links to it, and
// every other element faded. The graph library restyles every element it is asked to take a
// class from, whether the element had it or not, and restyling a thousand elements takes longer
// than a task may: only what changes is restyled, a slice a task.
import type {
  Collection,
  Core,
  ElementDefinition,
  NodeCollection,
  NodeSingular,
  SingularElementArgument
} from 'cytoscape';
import { collectionOf, inSlices, nextTask, slices, type Slices } from './graph-sync';

// Takes `name` from the elements that have it, and from no other.
export function dropClass(eles: Collection | NodeCollection, name: string) {
  (eles as Collection).filter((e) => e.hasClass(name)).removeClass(name);
}

// Works out an element's style now, as the next frame would (the library's own call, which its
// types leave out).
export function styleNow(e: SingularElementArgument) {
  void (e as unknown as { pstyle(name: string): unknown }).pstyle('opacity');
}

// Destroys the drawing, also between two slices of a hover: the library holds back what it
// tells its renderer while a batch is open, the renderer's own end included, so a drawing
// destroyed then would keep its renderer and fail at the batch's end.
export function destroyDrawing(cy: Core) {
  const batching = () => (cy as unknown as { batching(): boolean }).batching();
  while (batching()) cy.endBatch();
  cy.destroy();
}

export class Hover {
  private turn = 0;

  constructor(
    private size: Slices = slices,
    private pause: () => Promise<void> = nextTask
  ) {}

  // The pointer is on `node`, or (null) on none. A later call takes over from where this one
  // has got to; gives false when one did.
  async point(cy: Core, node: NodeSingular | null, links: ElementDefinition[] = []): Promise<boolean> {
    const mine = ++this.turn;
    const carryOn = () => mine === this.turn && !cy.destroyed();
    // The picture is drawn once the change is whole, not once a slice: each frame between two
    // slices would draw all of it.
    const pause = async () => {
      cy.startBatch();
      try {
        await this.pause();
      } finally {
        if (!cy.destroyed()) cy.endBatch();
      }
    };
    cy.elements('.near').remove();
    const marked = cy.elements('.focus').removeClass('focus');
    node?.addClass('focus');
    marked.union(node ?? cy.collection()).forEach(styleNow);
    const bring = (part: ElementDefinition[]) => void cy.add(part).addClass('near').boundingBox();
    if (node && !(await inSlices(links, bring, this.size, pause, carryOn))) return false;
    const near = node?.closedNeighborhood() ?? null;
    const wanted = (e: SingularElementArgument) => near !== null && !near.has(e);
    const fade = (part: SingularElementArgument[]) => {
      const changing = collectionOf(cy, part.filter((e) => e.hasClass('faded') !== wanted(e)));
      changing.toggleClass('faded');
      // Styled now, in this slice's task, not all at once in the next frame.
      changing.forEach(styleNow);
    };
    return inSlices(cy.elements().toArray(), fade, this.size, pause, carryOn);
  }
}
